#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

namespace morl::client {

// One login per host for a run that takes several steps on each host: ssh's connection
// sharing, the first session to a host becoming its master. The control sockets live in a
// directory of the run that only its user can enter (a socket there lets anyone who can reach
// it run commands as the remote user); they are named by the host's place in the run, never
// by the host's name. close() ends every master with `ssh -O exit` and removes the directory.
//
// A run with one step per host gains nothing from it: the master then costs an extra process
// at the end of each host, so such runs use plain sessions.
class SshConnections {
public:
    // Creates the control directory (mode 0700) below the temporary directory. sshOptions:
    // the run's NAME=VALUE options, handed to each `ssh -O exit` as to the sessions.
    static Result<SshConnections> open(std::vector<std::string> sshOptions);

    SshConnections(SshConnections&& other) noexcept;
    SshConnections& operator=(SshConnections&&) = delete;
    SshConnections(const SshConnections&) = delete;
    SshConnections& operator=(const SshConnections&) = delete;
    ~SshConnections();

    const std::string& directory() const { return dir_; }

    // The options (as ssh takes them: "-o", "NAME=VALUE", ...) that make every session to the
    // host-th host of the run share one connection. They go after the user's options, which
    // win where they set the same name (ssh keeps the first value of an option).
    std::vector<std::string> options(std::size_t host) const;

    // Ends the master of every host given (hosts[i] is the host-th host of the run) that has
    // one, all at once, waits for them and removes the directory. Once only.
    void close(const std::vector<std::string>& hosts);

private:
    SshConnections(std::string dir, std::vector<std::string> sshOptions)
        : dir_(std::move(dir)), sshOptions_(std::move(sshOptions)) {}

    std::string socketPath(std::size_t host) const;

    std::string dir_;
    std::vector<std::string> sshOptions_;
};

} // namespace morl::client
