#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace morl::bench {

// The real morld, as root, in a private mount namespace, set up as the service unit sets it
// up: the fixed paths (/run, /etc/morl, /var/lib/morl, /etc/machine-id) are bind mounts of
// directories below a temporary directory of the benchmark, and temporary documents go to a
// tmpfs (TMPDIR=/run/morl). The benchmark reaches the socket, the entities and the state
// files through that directory; nothing of the host changes.
class Daemon {
public:
    static constexpr std::string_view machineID = "be4c0000000000000000000000000001";

    // morld: the binary to run; morldBinary() when empty.
    explicit Daemon(std::string morld = "");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // An entity kind: a script of the given text, or a link to a program.
    void addScript(const std::string& kind, const std::string& text);
    void linkEntity(const std::string& kind, const std::string& program);
    // Where the daemon's log goes: a file below dir() (the default, see log()), or nowhere.
    void logToNull() { logPath_ = "/dev/null"; }

    // Starts the daemon and waits until its socket accepts connections.
    void start();
    // Kills the daemon and waits for it.
    void stop();
    // Runs argv in a namespace set up like the daemon's, instead of the daemon, to its end;
    // returns what it wrote to standard output. Throws when it fails.
    std::string runInstead(const std::vector<std::string>& argv);

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    std::string socketPath() const { return dir_ + "/run/morl.sock"; }
    std::string statePath(const std::string& project) const;
    // The end of the daemon's log, for messages about a failure.
    std::string logTail() const;
    // argv as a command that runs inside the daemon's mount namespace.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

private:
    pid_t spawnWrapper(const std::vector<std::string>& command, const std::string& out);

    std::string morld_;
    std::string dir_;
    std::string logPath_;
    pid_t pid_ = -1;
};

// The morld binary the benchmarks run: the one built beside them, or the one that the
// environment variable MORL_BENCH_MORLD names (to compare two builds).
std::string morldBinary();

// Whether a connection to the Unix socket at path is accepted now.
bool canConnect(const std::string& path);

// The control documents of a job.
std::string beginDocument(const std::string& project, const std::string& pwd = "/");
std::string endDocument(const std::string& project);
std::string abortDocument(const std::string& project);

} // namespace morl::bench
