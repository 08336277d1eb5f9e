#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace morl::testing {

// One simulated machine: a real morld in its private mount namespace (see Daemon) and a real
// OpenSSH server in the same namespace, listening on 127.0.0.1 on a port of its own. A login
// is root with the fleet's user key; the session finds the morl under test first on its PATH
// and has an empty home directory of its own, so nothing of the host's root account runs.
// Destroying it kills every process of the namespace (sshd, its sessions, the remote morl,
// the daemon and its scripts).
class SshHost {
public:
    // authorizedKeys: the file sshd takes the user keys from.
    explicit SshHost(const std::string& authorizedKeys);
    ~SshHost();
    SshHost(const SshHost&) = delete;
    SshHost& operator=(const SshHost&) = delete;

    Daemon& daemon() { return daemon_; }
    int port() const { return port_; }
    // The destination as ssh takes it: "ssh://root@127.0.0.1:PORT".
    std::string destination() const;
    // This host's line for a known_hosts file.
    std::string knownHostsLine() const;
    // What sshd logged so far.
    std::string log() const;
    // The host path of a path inside the machine's /var/lib/morl.
    std::string varLibMorl(const std::string& relative) const;
    // Gives the machine a login user of its own (uid and gid 4242, home /home/NAME) that the
    // fleet's key reaches, and makes sudoers the machine's /etc/sudoers. Only the machine's
    // namespace sees them: its /etc/passwd, /etc/group, /etc/shadow and /etc/sudoers are bind
    // mounts of copies, and /home a file system of its own.
    void addUser(const std::string& name, const std::string& publicKey, const std::string& sudoers);
    // The directory of the morl that sessions find first on their PATH.
    std::string binDir() const { return daemon_.dir() + "/bin"; }
    // Waits until no process of the machine runs program (by its name); false when one still
    // does after a minute.
    bool waitUntilGone(const std::string& program) const;

private:
    // Starts sshd on port; false when it could not bind it.
    bool startServer(int port);
    void stopServer();
    void killNamespace();

    Daemon daemon_;
    std::string sshDir_;
    pid_t sshd_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    bool logEnded_ = false;
};

// Two or three machines and the key material to reach them: a user key made for the test and
// a known_hosts file with each host key, which ssh checks strictly.
class SshFleet {
public:
    explicit SshFleet(std::size_t hosts);

    SshHost& operator[](std::size_t i) { return *hosts_[i]; }
    std::size_t size() const { return hosts_.size(); }

    // The options that make ssh use the test's key and known hosts, as morl takes them
    // ("--ssh-option", "NAME=VALUE", ...) and as ssh takes them ("-o", "NAME=VALUE", ...).
    std::vector<std::string> morlOptions() const;
    std::vector<std::string> sshOptions() const;
    // A destination on 127.0.0.1 where nothing listens.
    static std::string closedDestination();
    // The fleet's user key as an authorized_keys line.
    std::string publicKey() const;

private:
    std::vector<std::string> options() const;

    TempDir keys_;
    std::vector<std::unique_ptr<SshHost>> hosts_;
};

} // namespace morl::testing
