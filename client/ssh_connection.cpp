#include "ssh_connection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "syserror.h"

extern char** environ;

namespace morl::client {

namespace fs = std::filesystem;

namespace {

// A socket's path must fit sockaddr_un, and ssh adds a suffix of its own while it creates the
// socket: a long temporary directory gives way to /tmp.
constexpr std::size_t longestParent = 64;

// How long a master outlives its last session when the run could not end it (the client was
// killed): then it goes by itself.
constexpr const char* idleSeconds = "ControlPersist=60";

pid_t spawnQuiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return pid;
}

} // namespace

Result<SshConnections> SshConnections::open(std::vector<std::string> sshOptions) {
    std::error_code ec;
    std::string parent = fs::temp_directory_path(ec).string();
    // ssh reads the path as a word of its configuration and expands "%" and "~" in it: only
    // a plain absolute path is taken as it is.
    bool plain = !parent.empty() && parent.front() == '/' &&
                 std::all_of(parent.begin(), parent.end(), [](char c) {
                     return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' ||
                            c == '_' || c == '-';
                 });
    if (ec || !plain || parent.size() > longestParent)
        parent = "/tmp";
    std::string pattern = parent + "/morl-ssh-XXXXXX";
    // mkdtemp makes it 0700: only this user reaches the sockets.
    if (::mkdtemp(pattern.data()) == nullptr)
        return systemError("create a directory in", parent, errno);
    return SshConnections(std::move(pattern), std::move(sshOptions));
}

SshConnections::SshConnections(SshConnections&& other) noexcept
    : dir_(std::move(other.dir_)), sshOptions_(std::move(other.sshOptions_)) {
    other.dir_.clear();
}

SshConnections::~SshConnections() {
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string SshConnections::socketPath(std::size_t host) const {
    return dir_ + "/" + std::to_string(host);
}

std::vector<std::string> SshConnections::options(std::size_t host) const {
    return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + socketPath(host), "-o", idleSeconds};
}

void SshConnections::close(const std::vector<std::string>& hosts) {
    if (dir_.empty())
        return;
    std::vector<pid_t> running;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        struct stat st {};
        // No socket: the host was never reached, or the user's options turned sharing off.
        if (::lstat(socketPath(i).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes"};
        for (const std::string& option : sshOptions_)
            argv.insert(argv.end(), {"-o", option});
        argv.insert(argv.end(),
                    {"-o", "ControlPath=" + socketPath(i), "-O", "exit", "--", hosts[i]});
        if (pid_t pid = spawnQuiet(argv); pid > 0)
            running.push_back(pid);
    }
    for (pid_t pid : running)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
}

} // namespace morl::client
