/*
 * Runs the daemon, or another command in its place, in a private mount namespace where its fixed
 * paths lead to a temporary directory, so the host's own files stay out of it. The constructor
 * lays out that directory, entities are added to it, and start() launches the daemon through a
 * wrapper script and waits for its socket. The directory outlives stop() and goes with the object,
 * so a second start() finds the state files of the first.
 */
#include "support/daemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/figures.h"

// Handed to the wrapper, so the daemon inherits the benchmark's environment, with TMPDIR replaced
// by the script.
extern char** environ;

namespace morl::bench {

namespace {

// Mounts the daemon's fixed locations over directories of the benchmark, puts temporary
// documents on a tmpfs as the service unit does, then runs the command. Arguments: benchmark
// directory, standard output, standard error, then the command.
constexpr const char* wrapperScript = R"SH(set -e
T="$1" OUT="$2" ERR="$3"
shift 3
mount -t tmpfs tmpfs "$T/ov"
overlay() {
    mkdir -p "$T/ov$1/upper" "$T/ov$1/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$T/ov$1/upper,workdir=$T/ov$1/work" "$1"
}
{ [ -d /etc/morl ] && [ -f /etc/machine-id ]; } || overlay /etc
[ -d /var/lib/morl ] || overlay /var/lib
mkdir -p /etc/morl /var/lib/morl
[ -f /etc/machine-id ] || : > /etc/machine-id
mount --bind "$T/run" /run
mount --bind "$T/etc-morl" /etc/morl
mount --bind "$T/var-lib-morl" /var/lib/morl
mount --bind "$T/machine-id" /etc/machine-id
mkdir -p /run/morl
mount -t tmpfs -o mode=0700 tmpfs /run/morl
export TMPDIR=/run/morl
exec "$@" >"$OUT" 2>"$ERR" </dev/null
)SH";

} // namespace

// The probe connects and closes without sending anything, so the listener sees a short empty
// connection.
bool canConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string morldBinary() {
    const char* other = std::getenv("MORL_BENCH_MORLD");
    // A variable that is set but empty counts as unset.
    return other != nullptr && *other != '\0' ? other : MORLD_BINARY;
}

Daemon::Daemon(std::string morld) : morld_(morld.empty() ? morldBinary() : std::move(morld)) {
    // An array and not a literal, since mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/morl-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // These directories and the machine-id file must exist before the wrapper runs: it mounts them
    // over the fixed paths, and a bind mount needs a source of the same type as its target.
    for (const char* sub : {"/ov", "/run", "/etc-morl/entities", "/var-lib-morl"})
        std::filesystem::create_directories(dir_ + sub);
    writeFile(dir_ + "/machine-id", std::string(machineID) + "\n");
    writeFile(dir_ + "/wrapper.sh", wrapperScript);
    logPath_ = dir_ + "/log";
}

Daemon::~Daemon() {
    // The daemon is stopped first so that it can't write into the directory while it is being
    // removed.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Daemon::addScript(const std::string& kind, const std::string& text) {
    std::string path = dir_ + "/etc-morl/entities/" + kind;
    writeFile(path, text);
    ::chmod(path.c_str(), 0755);
}

// The link is resolved inside the daemon's namespace, so program should be an absolute path that
// the wrapper's mounts don't hide. An existing entry of that kind makes this throw.
void Daemon::linkEntity(const std::string& kind, const std::string& program) {
    std::filesystem::create_symlink(program, dir_ + "/etc-morl/entities/" + kind);
}

// unshare, the shell and the command replace one another by exec, so the returned pid becomes the
// command's own: killing it or reading its exit status needs no detour. Private propagation keeps
// the mounts from reaching the host. The script opens out and the log anew, so each launch
// overwrites the previous log.
pid_t Daemon::spawnWrapper(const std::vector<std::string>& command, const std::string& out) {
    std::vector<std::string> args = {"unshare", "--mount", "--propagation",
                                     "private", "/bin/sh", dir_ + "/wrapper.sh",
                                     dir_,      out,       logPath_};
    args.insert(args.end(), command.begin(), command.end());
    // argv points into the strings of args, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start unshare");
    return pid;
}

void Daemon::start() {
    pid_ = spawnWrapper({morld_}, "/dev/null");
    // Up to 3000 tries 5 ms apart, about 15 seconds at least. On a timeout pid_ stays set, so
    // stop() still ends the process.
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (canConnect(socketPath()))
            return;
        // An early exit is noticed at once. This waitpid also reaps the process, so pid_ is reset
        // to keep stop() from signalling a number that may be in use again.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("morld exited at start: " + logTail());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("morld did not start listening");
}

void Daemon::stop() {
    // Guards kill as well: a pid of 0 or -1 would address a whole group of processes.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Daemon::runInstead(const std::vector<std::string>& argv) {
    std::string out = dir_ + "/stdout";
    pid_t pid = spawnWrapper(argv, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too. The output is read only after the process has
    // ended, so it is complete.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv.front() + " failed: " + readFile(out) + logTail());
    return readFile(out);
}

// The host's side of a path the daemon sees below /var/lib/morl, so it can be used without
// entering the namespace.
std::string Daemon::statePath(const std::string& project) const {
    return dir_ + "/var-lib-morl/state/" + std::string(machineID) + "/" + project + ".yaml";
}

std::string Daemon::logTail() const {
    std::string log = readFile(logPath_);
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

// Only builds the command line; the caller runs it. pid_ must belong to a running daemon, so call
// this between start() and stop().
std::vector<std::string> Daemon::inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"nsenter", "--target", std::to_string(pid_), "--mount",
                                        "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// The values go into the YAML unquoted, so they must be plain scalars without line breaks.
std::string beginDocument(const std::string& project, const std::string& pwd) {
    return "kind: morl.internal/begin\nid: " + project + "\nannotations:\n    pwd: " + pwd + "\n";
}

std::string endDocument(const std::string& project) {
    return "kind: morl.internal/end\nid: " + project + "\n";
}

std::string abortDocument(const std::string& project) {
    return "kind: morl.internal/abort\nid: " + project + "\n";
}

} // namespace morl::bench
