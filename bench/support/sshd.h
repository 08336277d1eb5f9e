#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"

namespace morl::bench {

// One simulated machine for the fleet benchmark: a real morld in its private mount namespace
// (see Daemon) with the file kind, and a real OpenSSH server in the same namespace on a port
// of 127.0.0.1. A login is root with the benchmark's user key; the session finds the morl
// built beside the benchmark first on its PATH and has an empty home directory of its own.
class SshMachine {
public:
    // authorizedKeys: the file sshd takes the user keys from.
    explicit SshMachine(const std::string& authorizedKeys);
    ~SshMachine();
    SshMachine(const SshMachine&) = delete;
    SshMachine& operator=(const SshMachine&) = delete;

    Daemon& daemon() { return daemon_; }
    // "ssh://root@127.0.0.1:PORT".
    std::string destination() const;
    std::string knownHostsLine() const;
    // The host path of a path inside the machine's /var/lib/morl.
    std::string varLibMorl(const std::string& relative) const;
    // How many connections sshd accepted so far (from its log).
    int connections() const;
    // Processor time of the machine so far: sshd with its ended sessions (their shells and
    // morl), and the daemon with its ended entity programs.
    double cpuSeconds() const;

private:
    Daemon daemon_;
    std::string sshDir_;
    pid_t sshd_ = -1;
    int port_ = 0;
};

// Machines and the key material to reach them: a user key made for the benchmark and a
// known_hosts file with each host key, which ssh checks strictly.
class SshMachines {
public:
    explicit SshMachines(std::size_t count);
    ~SshMachines();
    SshMachines(const SshMachines&) = delete;
    SshMachines& operator=(const SshMachines&) = delete;

    SshMachine& operator[](std::size_t i) { return *machines_[i]; }
    std::size_t size() const { return machines_.size(); }
    // The options that make ssh use the benchmark's key and known hosts, as ssh takes them
    // with -o (NAME=VALUE each).
    std::vector<std::string> sshOptions() const;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::unique_ptr<SshMachine>> machines_;
};

} // namespace morl::bench
