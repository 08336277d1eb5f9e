/*
 * Runs a real sshd inside the namespace of a test daemon, and groups such hosts into a fleet that
 * shares one user key. The SshHost constructor writes keys and configuration, starts the daemon,
 * then tries ports until startServer succeeds. There a reader thread copies sshd's standard error
 * into log_ under mutex_, and the starting thread waits for the line that says it listens.
 * SshFleet collects the host keys into one known_hosts file, so clients can check hosts strictly.
 */
#include "support/sshd_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process/spawn.h"
#include "support/process.h"

extern char** environ;

namespace morl::testing {

namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, so that a failure to write out the buffer is noticed too. chmod
    // then sets the exact mode, whatever the umask.
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

// A key pair made for the test, without a passphrase.
void makeKey(const std::string& path) {
    ProcessResult r =
        runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "morl-test", "-f", path});
    if (r.status != 0)
        throw std::runtime_error("ssh-keygen failed: " + r.err);
}

// A port of 127.0.0.1 that nothing listens on at the moment.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then tells which.
    // Once the socket is closed another process may take the port, so a caller that binds it must
    // be ready to fail.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Two processes share a mount namespace when these link texts are equal. Empty when the link
// cannot be read, for instance because the process has ended.
std::string mountNamespace(pid_t pid) {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
    return ec ? "" : link.string();
}

} // namespace

SshHost::SshHost(const std::string& authorizedKeys) {
    const std::string& dir = daemon_.dir();
    sshDir_ = dir + "/ssh";
    fs::create_directories(sshDir_);
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/root-home");
    ::chmod((dir + "/root-home").c_str(), 0700);
    // sshd's privilege separation directory, in the machine's own /run.
    fs::create_directories(dir + "/run/sshd");
    ::chmod((dir + "/run/sshd").c_str(), 0755);
    // The bin directory comes first in the PATH that SetEnv gives sessions, so a remote "morl" is
    // the binary under test.
    fs::create_symlink(MORL_BINARY, dir + "/bin/morl");
    makeKey(sshDir_ + "/host_key");

    std::string setEnv =
        "PATH=" + dir + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // The remote morl reports sanitizer faults as the test's own binaries do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0')
            setEnv += std::string(" ") + name + "=" + value;
    // Holds no Port line: startServer puts one in front for each attempt and writes the result to
    // sshd_config.
    writeText(sshDir_ + "/sshd_config.in",
              "ListenAddress 127.0.0.1\n"
              "HostKey " +
                  sshDir_ +
                  "/host_key\n"
                  "PidFile none\n"
                  "AuthorizedKeysFile " +
                  authorizedKeys +
                  // Users other than root keep their keys at home (see addUser).
                  " .ssh/authorized_keys\n"
                  // The keys live below the system's temporary directory, which is world-writable.
                  "StrictModes no\n"
                  "PubkeyAuthentication yes\n"
                  "PasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\n"
                  "UsePAM no\n"
                  "PermitRootLogin prohibit-password\n"
                  "AllowTcpForwarding no\n"
                  "AllowAgentForwarding no\n"
                  "X11Forwarding no\n"
                  "PrintMotd no\n"
                  "SetEnv " +
                  setEnv + "\n",
              0600);

    // Has to run before the mount and sshd, which both go into the running daemon's namespace.
    daemon_.start();
    // The machine's root gets an empty home of its own: the host's shell start-up files
    // would otherwise run in every session.
    ProcessResult mounted =
        runProcess(daemon_.inside({"mount", "--bind", dir + "/root-home", "/root"}));
    if (mounted.status != 0)
        throw std::runtime_error("cannot give root a home of its own: " + mounted.err);

    // Only a failed bind leads to another attempt, with a fresh port; other failures throw from
    // startServer. A failed attempt has already been cleaned up there, which matters because the
    // destructor does not run when a constructor throws.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (startServer(freePort()))
            return;
    throw std::runtime_error("sshd could not bind a port: " + log());
}

// The members are still alive here, so killNamespace can ask daemon_ for its pid.
SshHost::~SshHost() {
    stopServer();
}

bool SshHost::startServer(int port) {
    std::string config = sshDir_ + "/sshd_config";
    {
        std::ifstream in(sshDir_ + "/sshd_config.in");
        std::stringstream text;
        text << "Port " << port << "\n" << in.rdbuf();
        writeText(config, text.str(), 0600);
    }
    // Dies with the test, whatever ends it; heads a process group of its own.
    std::vector<std::string> args = daemon_.inside({"/usr/sbin/sshd", "-D", "-e", "-f", config});
    args.front() = "/usr/bin/nsenter";
    // setpriv must come first: it asks for the death signal and then executes the rest of the
    // line.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
    std::vector<char*> argv = process::pointers(args);
    Result<process::Pipe> pipe = process::makePipe();
    if (!pipe)
        throw std::runtime_error(pipe.error().text);
    process::SpawnSetup setup;
    // Each step runs only if those before it succeeded, so set ends up with the first error and
    // the spawn is skipped on failure.
    Result<void> set = setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (set)
        set = setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    // With -e, sshd logs to standard error, which makes this pipe the source of log_.
    if (set)
        set = setup.redirect(pipe.value().writeEnd.get(), STDERR_FILENO);
    if (set)
        set = setup.defaultSignals();
    if (set)
        set = setup.newProcessGroup();
    Result<pid_t> pid =
        set ? setup.spawn(argv[0], argv.data(), environ) : Result<pid_t>(set.error());
    // The test's own copy of the write end must go, or the reader would never see the end of the
    // log after sshd dies.
    pipe.value().writeEnd.reset();
    if (!pid)
        throw std::runtime_error("cannot start sshd: " + pid.error().text);
    sshd_ = pid.value();
    port_ = port;
    {
        // Text from a failed attempt could pass for a new bind failure, and a stale logEnded_
        // would end the wait at once.
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
        logEnded_ = false;
    }
    // The thread owns the read end and closes it. It keeps reading after the start-up, so a full
    // pipe never blocks sshd.
    reader_ = std::thread([this, fd = pipe.value().readEnd.release()] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Taken after the read, so log() is not kept waiting while sshd is silent.
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                logEnded_ = true;
                changed_.notify_all();
                break;
            }
            log_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        ::close(fd);
    });
    // Ready once sshd says it listens; it says so after the bind.
    std::unique_lock<std::mutex> lock(mutex_);
    std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
    // The end of the log also ends the wait, so an sshd that exits early is reported without the
    // full 60 seconds passing.
    bool ready = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
        return log_.find(listening) != std::string::npos || logEnded_;
    });
    bool listens = ready && log_.find(listening) != std::string::npos;
    bool bindFailed = log_.find("Bind to port") != std::string::npos ||
                      log_.find("Cannot bind") != std::string::npos;
    std::string text = log_;
    // stopServer joins the reader, which needs this mutex to finish; keeping it locked would
    // deadlock.
    lock.unlock();
    if (listens)
        return true;
    stopServer();
    if (bindFailed)
        return false;
    throw std::runtime_error("sshd did not start: " + text);
}

// The order matters: with sshd gone no new session starts, then the remaining sessions are killed,
// and only then is the reader joined, since a process that still holds the log pipe would keep it
// from ending.
void SshHost::stopServer() {
    if (sshd_ > 0) {
        ::killpg(sshd_, SIGKILL);
        ::waitpid(sshd_, nullptr, 0);
        // A second call, such as the destructor's, then skips a pid that may by now belong to
        // another process.
        sshd_ = -1;
    }
    killNamespace();
    if (reader_.joinable())
        reader_.join();
}

// Kills every process of the machine but the daemon, which its own harness ends: sessions
// run in sessions of their own, so no process group holds them all.
void SshHost::killNamespace() {
    pid_t daemonPid = daemon_.pid();
    std::string ns = daemonPid > 0 ? mountNamespace(daemonPid) : "";
    // An empty name would equal the empty result for every process whose link cannot be read, and
    // those would be killed.
    if (ns.empty())
        return;
    // One pass is not enough: a process may fork after /proc was listed. The loop ends at the
    // first pass that finds nothing, or after 500.
    for (int round = 0; round < 500; ++round) {
        bool found = false;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pid_t pid = std::stoi(name);
            if (pid == daemonPid || pid == ::getpid() || mountNamespace(pid) != ns)
                continue;
            ::kill(pid, SIGKILL);
            found = true;
        }
        if (!found)
            return;
        ::usleep(2000); // until the killed are gone from /proc
    }
}

// program is compared with the kernel's command name, which holds at most 15 characters, so a
// longer name would never match. False if one is still there after a minute.
bool SshHost::waitUntilGone(const std::string& program) const {
    std::string ns = mountNamespace(daemon_.pid());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        bool found = false;
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream comm(entry.path() / "comm");
            std::string command;
            std::getline(comm, command);
            if (command == program && mountNamespace(std::stoi(name)) == ns)
                found = true;
        }
        if (!found)
            return true;
        ::usleep(10000);
    }
    return false;
}

// Works once per host: on a second call /etc/passwd is already the mounted copy, and cp refuses to
// copy a file onto itself. The name goes into the script unquoted, so it must be a plain word.
void SshHost::addUser(const std::string& name, const std::string& publicKey,
                      const std::string& sudoers) {
    std::string users = daemon_.dir() + "/users";
    fs::create_directories(users);
    writeText(users + "/key", publicKey, 0644);
    writeText(users + "/sudoers", sudoers, 0440);
    // Standard error is joined to the output first, so the exception below can show why a command
    // failed; set -e stops at that command. The bind mounts replace the account files for this
    // machine only, and the "*" in shadow leaves the user no password, just the key.
    std::string script = "exec 2>&1\nset -e\nU=" + users + "\nN=" + name + R"(
cp /etc/passwd "$U/passwd"; echo "$N:x:4242:4242::/home/$N:/bin/sh" >> "$U/passwd"
cp /etc/group "$U/group"; echo "$N:x:4242:" >> "$U/group"
cp /etc/shadow "$U/shadow"; echo "$N:*:19000:0:99999:7:::" >> "$U/shadow"
for f in passwd group shadow sudoers; do mount --bind "$U/$f" "/etc/$f"; done
mount -t tmpfs -o mode=0755 tmpfs /home
mkdir -p "/home/$N/.ssh"
cp "$U/key" "/home/$N/.ssh/authorized_keys"
chown -R 4242:4242 "/home/$N"
chmod 700 "/home/$N/.ssh"
)";
    CommandResult r = daemon_.inNamespace(script);
    if (r.status != 0)
        throw std::runtime_error("cannot add user " + name + ": " + r.out);
}

std::string SshHost::destination() const {
    return "ssh://root@127.0.0.1:" + std::to_string(port_);
}

std::string SshHost::knownHostsLine() const {
    std::ifstream in(sshDir_ + "/host_key.pub");
    std::string type, key;
    in >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

std::string SshHost::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::string SshHost::varLibMorl(const std::string& relative) const {
    return daemon_.dir() + "/var-lib-morl/" + relative;
}

// The authorized_keys file comes first because each host's sshd is configured with its path.
// known_hosts comes last, as a host's port is settled only once its constructor returns.
SshFleet::SshFleet(std::size_t hosts) {
    makeKey(keys_ / "user");
    writeText(keys_ / "authorized_keys", readFile(keys_ / "user.pub"), 0600);
    std::string knownHosts;
    for (std::size_t i = 0; i < hosts; ++i) {
        hosts_.push_back(std::make_unique<SshHost>(keys_ / "authorized_keys"));
        knownHosts += hosts_.back()->knownHostsLine();
    }
    writeText(keys_ / "known_hosts", knownHosts, 0600);
}

// Keeps the outcome independent of the account running the test: only the fleet's host keys are
// accepted, only its user key is offered, even if an agent holds others, and no connection is
// shared with another ssh.
std::vector<std::string> SshFleet::options() const {
    return {"UserKnownHostsFile=" + (keys_ / "known_hosts"),
            "GlobalKnownHostsFile=/dev/null",
            "StrictHostKeyChecking=yes",
            "IdentityFile=" + (keys_ / "user"),
            "IdentitiesOnly=yes",
            "UpdateHostKeys=no",
            "GSSAPIAuthentication=no",
            "ControlMaster=no",
            "ControlPath=none",
            "ConnectTimeout=20"};
}

// Puts the flag before each option, giving "--ssh-option", "ControlMaster=no" and so on;
// sshOptions does the same with "-o" for ssh itself.
std::vector<std::string> SshFleet::morlOptions() const {
    std::vector<std::string> out;
    for (const std::string& option : options()) {
        out.push_back("--ssh-option");
        out.push_back(option);
    }
    return out;
}

std::vector<std::string> SshFleet::sshOptions() const {
    std::vector<std::string> out;
    for (const std::string& option : options()) {
        out.push_back("-o");
        out.push_back(option);
    }
    return out;
}

std::string SshFleet::publicKey() const {
    return readFile(keys_ / "user.pub");
}

// freePort has closed its socket again, so a client that connects here should be refused.
std::string SshFleet::closedDestination() {
    return "ssh://root@127.0.0.1:" + std::to_string(freePort());
}

} // namespace morl::testing
