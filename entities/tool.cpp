/*
 * Runs a program from an argument vector, without a shell, and turns its outcome into a
 * ToolResult. runTool opens a pipe, has startProgram start the child with its output on it, reads
 * to the end, then reaps the child and sorts its status. startProgram uses posix_spawn, unless an
 * identity is given: then startAs forks and the child changes user before the exec. In both cases
 * a start that succeeds leaves the caller a pid to pass to waitForExit.
 */
#include "tool.h"
#include "base/syserror.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "entity.h"

namespace morl::entity {

// Takes the most telling text at hand: the problem, else the last line of output, else the exit
// status. Output "a\nb" gives "b"; empty output with status 3 gives "exit status 3".
std::string ToolResult::describe() const {
    if (!problem.empty())
        return problem;
    std::size_t start = output.rfind('\n');
    std::string last = start == std::string::npos ? output : output.substr(start + 1);
    if (!last.empty())
        return last;
    return "exit status " + std::to_string(status);
}

bool validAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(name.front()))
        return false;
    // One trailing '$' is allowed and counts towards the 32. The first character was checked
    // before, so "$" alone is already refused and the name cannot become empty here.
    if (name.back() == '$')
        name.remove_suffix(1);
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-')
            return false;
    return true;
}

// The order matters: once setuid has given up root, the groups and gid could no longer be set.
// Returns 0 or the errno, with step naming the call that failed. Earlier changes are not undone on
// failure, so the caller should exit, as the child in startAs does.
int becomeIdentity(const Identity& identity, const char*& step) {
    step = "setgroups";
    if (::setgroups(identity.groups.size(), identity.groups.data()) != 0)
        return errno;
    step = "setgid";
    if (::setgid(identity.gid) != 0)
        return errno;
    step = "setuid";
    if (identity.user && ::setuid(identity.uid) != 0)
        return errno;
    return 0;
}

namespace {

// Starts program as options.identity: posix_spawn cannot change users, so this forks. The
// kinds are single-threaded; the child still keeps to system calls until the exec. A failure
// in the child reaches the parent on a pipe that the exec closes: the errno and the step.
int startAs(const std::string& program, char* const* args, char* const* env,
            const SpawnOptions& options, pid_t& pid, std::string* step) {
    int report[2];
    // Close-on-exec is what signals success: a successful execve closes the child's write end, and
    // the parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    if (pid == 0) {
        struct Failure {
            int err;
            // Holds 11 characters and the terminating zero; a longer step is cut, "open /dev/null"
            // to "open /dev/n".
            char step[12];
        } failure{};
        // Saves errno before another call can change it. _exit leaves without running the exit
        // handlers or flushing the stdio buffers copied from the parent.
        auto fail = [&](const char* what) {
            failure.err = errno;
            for (std::size_t i = 0; what[i] != '\0' && i + 1 < sizeof failure.step; ++i)
                failure.step[i] = what[i];
            (void)!::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        };
        // Ignored signals and the blocked mask survive an exec, so both are reset here. SIGKILL
        // and SIGSTOP refuse the call, which does no harm as they cannot be changed anyway.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0)
            fail("open /dev/null");
        int out = options.output;
        if (options.discardOutput && (out = ::open("/dev/null", O_WRONLY)) < 0)
            fail("open /dev/null");
        if (out >= 0 && (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0))
            fail("dup2");
        const char* what = "";
        if (int err = becomeIdentity(*options.identity, what)) {
            // becomeIdentity returns its error, while fail reads errno.
            errno = err;
            fail(what);
        }
        // Entered as the account, with the account's rights.
        if (options.cwd >= 0 && ::fchdir(options.cwd) != 0)
            fail("fchdir");
        ::execve(program.c_str(), args, env);
        // Reached only when execve failed; an empty step stands for that.
        fail("");
    }
    ::close(report[1]);
    // Must keep the same layout as the child's Failure, since the raw bytes are copied across.
    struct {
        int err;
        char step[12];
    } failure{};
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // No full record means that no failure was reported, and pid is left for the caller to wait
    // for.
    if (n != static_cast<ssize_t>(sizeof failure))
        return 0;
    int status = 0;
    // Reaps the failed child here, so an error return leaves the caller nothing to wait for.
    waitForExit(pid, status);
    if (step != nullptr)
        *step = failure.step;
    return failure.err;
}

} // namespace

int startProgram(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment, const SpawnOptions& options,
                 pid_t& pid, std::string* step) {
    std::vector<char*> args, env;
    // The pointers borrow from argv and environment, which outlive this call; exec's signature
    // wants them non-const.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (step != nullptr)
        step->clear();
    if (options.identity != nullptr)
        return startAs(program, args.data(), env.data(), options, pid, step);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.cwd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, options.cwd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.discardOutput) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (options.output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, options.output, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns the error number itself instead of setting errno.
    int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

// Retries when a signal interrupts the wait. status is the raw wait status, to be taken apart with
// WIFEXITED and its kin.
int waitForExit(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

// A nonzero exit is not a problem here: it goes into status, and callers such as is-enabled checks
// read it together with the output. problem is for a tool that could not be run, read or waited
// for, or that died of a signal.
ToolResult runTool(const std::string& program, const std::vector<std::string>& argv) {
    ToolResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.problem = std::string("cannot create a pipe: ") + morl::errnoMessage(errno);
        return result;
    }
    // The tools read their own configuration; nothing of the daemon's or the document's
    // reaches them through the environment.
    static const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                         "LC_ALL=C"};
    SpawnOptions options;
    options.output = pipeFds[1];
    pid_t pid = -1;
    // The parent's write end is closed right after this; while it stayed open, the read below
    // would never see end of file.
    int err = startProgram(program, argv, environment, options, pid);
    ::close(pipeFds[1]);
    if (err != 0) {
        ::close(pipeFds[0]);
        result.problem = "cannot run " + program + ": " + morl::errnoMessage(err);
        return result;
    }
    // Reading comes before waiting: a tool that filled the pipe would block, and a wait would then
    // never end. After a failed read the child is still reaped.
    if (int readErr = readRest(pipeFds[0], result.output); readErr != 0)
        result.problem =
            "cannot read the output of " + program + ": " + morl::errnoMessage(readErr);
    ::close(pipeFds[0]);
    int status = 0;
    if (int waitErr = waitForExit(pid, status); waitErr != 0) {
        result.problem =
            std::string("cannot wait for ") + program + ": " + morl::errnoMessage(waitErr);
        return result;
    }
    // Lets callers compare the output with a bare word such as "active", and lets describe find a
    // last line that is not empty.
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && result.problem.empty())
        result.problem = program + " died of signal " + std::to_string(WTERMSIG(status));
    return result;
}

} // namespace morl::entity
