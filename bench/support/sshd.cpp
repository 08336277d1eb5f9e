/*
 * Builds simulated machines that ssh can log in to on the loopback address. SshMachines makes the
 * shared user key, then constructs the machines, and last gathers their host keys into one
 * known_hosts file. A machine starts its daemon first, because its sshd is launched inside the
 * mount namespace which that daemon owns. The log that sshd writes there also serves to count
 * logins. Teardown runs the other way: sshd and what is left in the namespace go before the
 * daemon, and the key directory goes last.
 */
#include "support/sshd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process/spawn.h"
#include "support/figures.h"

extern char** environ;

namespace morl::bench {

namespace {

namespace fs = std::filesystem;

void runChecked(std::vector<std::string> args) {
    std::vector<char*> argv = process::pointers(args);
    process::SpawnSetup setup;
    Result<void> quiet = setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    // A failed redirection is passed on as the spawn's error, so the check below covers both,
    // along with a death by signal and a non-zero exit.
    Result<pid_t> pid =
        quiet ? setup.spawn(argv[0], argv.data(), environ, true) : Result<pid_t>(quiet.error());
    int status = 0;
    if (!pid || ::waitpid(pid.value(), &status, 0) != pid.value() || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error(args.front() + " failed");
}

// ssh-keygen writes the private key to path and the public key to path.pub, which knownHostsLine
// and SshMachines read.
void makeKey(const std::string& path) {
    runChecked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "morl-bench", "-f", path});
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The socket
// is closed again so that sshd can bind the same number.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// The probe disconnects without logging in, so connections() does not count it.
bool listens(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

SshMachine::SshMachine(const std::string& authorizedKeys) {
    const std::string& dir = daemon_.dir();
    sshDir_ = dir + "/ssh";
    // /run in the namespace is dir's run directory, so run/sshd becomes the /run/sshd that sshd
    // needs for privilege separation. The modes are set explicitly because the umask affects newly
    // created directories.
    for (const char* sub : {"/ssh", "/bin", "/root-home", "/run/sshd"})
        fs::create_directories(dir + sub);
    ::chmod((dir + "/root-home").c_str(), 0700);
    ::chmod((dir + "/run/sshd").c_str(), 0755);
    fs::create_symlink(MORL_BINARY, dir + "/bin/morl");
    daemon_.linkEntity("file", MORL_FILE_KIND);
    daemon_.logToNull();
    makeKey(sshDir_ + "/host_key");
    port_ = freePort();
    // StrictModes is off because sshd would otherwise refuse a key file below the world-writable
    // /tmp. MaxStartups is raised so that many logins begun at once are not dropped, and SetEnv
    // puts the linked morl first on the session's PATH.
    writeFile(sshDir_ + "/sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + sshDir_ +
                  "/host_key\nPidFile none\nAuthorizedKeysFile " + authorizedKeys +
                  "\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                  "KbdInteractiveAuthentication no\nUsePAM no\n"
                  "PermitRootLogin prohibit-password\nAllowTcpForwarding no\n"
                  "AllowAgentForwarding no\nX11Forwarding no\nPrintMotd no\n"
                  "MaxStartups 100\nSetEnv PATH=" +
                  dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
    ::chmod((sshDir_ + "/sshd_config").c_str(), 0600);

    daemon_.start();
    // This mount exists in the daemon's namespace alone, so the host's /root stays visible to the
    // host. It needs the daemon running.
    runChecked(daemon_.inside({"mount", "--bind", dir + "/root-home", "/root"}));
    // With -D sshd stays in the foreground, so the process id obtained below remains valid for
    // waiting and measuring. With -e it logs to standard error, which goes to sshd.log.
    std::vector<std::string> args =
        daemon_.inside({"/usr/sbin/sshd", "-D", "-e", "-f", sshDir_ + "/sshd_config"});
    std::vector<char*> argv = process::pointers(args);
    std::string log = dir + "/sshd.log";
    process::SpawnSetup setup;
    Result<void> ready = setup.open(STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A group of its own lets the destructor kill sshd with killpg without hitting the benchmark
    // itself.
    if (ready)
        ready = setup.newProcessGroup();
    Result<pid_t> pid =
        ready ? setup.spawn(argv[0], argv.data(), environ, true) : Result<pid_t>(ready.error());
    if (!pid)
        throw std::runtime_error("cannot start sshd");
    sshd_ = pid.value();
    // Polls for about ten seconds, 2000 tries 5 ms apart, and stops at the first connection
    // accepted.
    for (int attempt = 0; attempt < 2000 && !listens(port_); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!listens(port_))
        throw std::runtime_error("sshd did not listen: " + readFile(dir + "/sshd.log"));
}

SshMachine::~SshMachine() {
    if (sshd_ > 0) {
        ::killpg(sshd_, SIGKILL);
        ::waitpid(sshd_, nullptr, 0);
    }
    // Sessions run in sessions of their own: every process left in the namespace goes.
    std::string ns = fs::read_symlink("/proc/" + std::to_string(daemon_.pid()) + "/ns/mnt");
    // Processes in the same mount namespace have the same ns/mnt link text. The daemon is passed
    // over: it must outlive this loop, and daemon_ is destroyed after this body.
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        // A process may end during the scan; with an error code its link reads as empty and
        // matches nothing, instead of throwing.
        std::error_code ec;
        if (pid != daemon_.pid() && fs::read_symlink(entry.path() / "ns/mnt", ec) == ns)
            ::kill(pid, SIGKILL);
    }
}

std::string SshMachine::destination() const {
    return "ssh://root@127.0.0.1:" + std::to_string(port_);
}

// ssh looks up a host on a port other than 22 as "[host]:port", which keeps machines on the same
// address apart. The key's trailing comment is dropped.
std::string SshMachine::knownHostsLine() const {
    std::ifstream in(sshDir_ + "/host_key.pub");
    std::string type, key;
    in >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

std::string SshMachine::varLibMorl(const std::string& relative) const {
    return daemon_.dir() + "/var-lib-morl/" + relative;
}

int SshMachine::connections() const {
    std::string log = readFile(daemon_.dir() + "/sshd.log");
    int count = 0;
    for (std::size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

// CPU time of a session enters the sum once sshd has reaped it, so a reading taken during a
// session misses that part.
double SshMachine::cpuSeconds() const {
    return processCPUSeconds(sshd_) + processCPUSeconds(daemon_.pid());
}

// mkdtemp creates the directory for its owner alone, which suits the private key in it.
SshMachines::SshMachines(std::size_t count) {
    char pattern[] = "/tmp/morl-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    makeKey(dir_ + "/user");
    writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/user.pub"));
    std::string knownHosts;
    for (std::size_t i = 0; i < count; ++i) {
        // Held by pointer because an SshMachine can be neither copied nor moved when the vector
        // grows.
        machines_.push_back(std::make_unique<SshMachine>(dir_ + "/authorized_keys"));
        knownHosts += machines_.back()->knownHostsLine();
    }
    writeFile(dir_ + "/known_hosts", knownHosts);
}

SshMachines::~SshMachines() {
    // The machines go first, as their sshd configurations name a file in the directory removed
    // next.
    machines_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// An unknown host key is an error, not a question, and the machine-wide known hosts are left out.
// IdentitiesOnly keeps agent keys from being offered, and UpdateHostKeys=no keeps ssh from
// changing the known_hosts file.
std::vector<std::string> SshMachines::sshOptions() const {
    return {"UserKnownHostsFile=" + dir_ + "/known_hosts",
            "GlobalKnownHostsFile=/dev/null",
            "StrictHostKeyChecking=yes",
            "IdentityFile=" + dir_ + "/user",
            "IdentitiesOnly=yes",
            "UpdateHostKeys=no",
            "GSSAPIAuthentication=no",
            "ConnectTimeout=20"};
}

} // namespace morl::bench
