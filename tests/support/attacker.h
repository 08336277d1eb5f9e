#pragma once

// A hostile local user for tests that run as root: the real user nobody, in a child process.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace morl::testing {

inline constexpr uid_t attacker = 65534; // nobody
inline constexpr gid_t attackerGroup = 65534;

// Runs body as the attacker in a child process and returns its exit status: 0 when body
// returned, 120 when the child could not drop root.
inline int runAsAttacker(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(attackerGroup, attackerGroup, attackerGroup) != 0 ||
            ::setresuid(attacker, attacker, attacker) != 0)
            ::_exit(120);
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace morl::testing
