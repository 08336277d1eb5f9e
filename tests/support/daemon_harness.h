#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morl::testing {

// The outcome of a shell command: exit status and what it wrote to standard output.
struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs command with /bin/sh and captures its standard output.
CommandResult runShell(const std::string& command);

// Quotes text for the shell.
std::string shellQuote(std::string_view text);

// The real morld binary running as root in a private mount namespace. The fixed paths are
// real inside it: /run, /etc/morl and /var/lib/morl are bind mounts of directories below a
// private temporary directory (an overlay adds a missing mount point without touching the
// host), and /etc/machine-id is a file of the harness. The test reaches the socket, the
// entity scripts and the state files through the same temporary directory.
class Daemon {
public:
    // sigchldIgnored: the daemon inherits SIGCHLD set to "ignore", as from a careless parent.
    // cryptoUnloadable: the system's libcrypto is an empty file, so the program loader refuses
    // the daemon; start returns without waiting for the socket, as with socketDirMissing.
    // umaskZero: the daemon starts with the file-creation mask 000.
    enum class Start { normal, socketDirMissing, sigchldIgnored, cryptoUnloadable, umaskZero };

    static constexpr std::string_view machineID = "e2e5eed0000000000000000000000001";

    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Writes an executable entity script for kind.
    void addScript(const std::string& kind, const std::string& text);

    // Gives the daemon and its scripts a private view of dir (an existing directory of the
    // host): an overlay whose changes stay in the namespace. Call before start().
    void privateDirectory(const std::string& dir);

    // Starts the daemon; with Start::normal waits until its socket accepts connections.
    void start(Start how = Start::normal);
    // Waits for the daemon to exit and returns its exit status.
    int waitExit();
    // Kills the daemon with sig, waits for it to end and fails the test if it had reported a
    // sanitizer fault; it can then be started again.
    void kill(int sig = SIGKILL);
    // The daemon's process id while it runs (its mount namespace is /proc/<pid>/ns/mnt).
    pid_t pid() const { return pid_; }
    // Runs command with /bin/sh inside the daemon's mount namespace, where the fixed paths
    // are the daemon's own and the private directories show what the scripts changed.
    CommandResult inNamespace(const std::string& command) const;
    // Runs another morld binary than the one built with the tests.
    void useBinary(std::string path) { binary_ = std::move(path); }

    // The temporary directory; markers that scripts and tests share go here.
    const std::string& dir() const { return dir_; }
    // The control socket as the test process reaches it.
    std::string socketPath() const { return dir_ + "/run/morl.sock"; }
    // The state file of a project.
    std::string statePath(const std::string& project) const;
    // Everything the daemon wrote to standard error so far.
    std::string log() const;

    // Runs curl against the control socket: "curl -sS --unix-socket SOCKET " + args.
    CommandResult curl(const std::string& args) const;

    // argv as a command that runs inside the daemon's mount namespace, where the fixed paths
    // (/var/run/morl.sock, /etc/morl/entities/, /var/lib/morl/state/) are the daemon's own.
    // The command starts in the root directory.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

private:
    void checkSanitizerReports() const;

    std::string dir_;
    pid_t pid_ = -1;
    std::vector<std::string> privateDirs_;
    std::string binary_ = MORLD_BINARY;
};

// A reply as a client receives it.
struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// A small Beast client on one connection to a Unix socket.
class Client {
public:
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and reads its whole reply (keeps the connection).
    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = "");
    // Sends raw bytes.
    void send(std::string_view bytes);
    // Reads raw bytes until text appears in everything read so far (or the connection ends);
    // returns everything read so far.
    std::string readUntil(std::string_view text);
    // Reads raw bytes until the peer closes; returns everything read so far.
    std::string readToEnd();
    // Closes the connection.
    void close();
    // Waits until the peer has read everything sent on this connection.
    void waitUntilRead();

private:
    // Reads raw bytes while wanted() holds and the connection is open.
    std::string readWhile(const std::function<bool()>& wanted);

    struct Impl;
    Impl* impl_;
};

// A POST body holding one document of kind with id.
std::string controlDocument(const std::string& kind, const std::string& id);

} // namespace morl::testing
