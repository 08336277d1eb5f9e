/*
 * Runs several children at once from one thread, with a single poll over all their pipes. start()
 * connects a child and keeps our ends; each poll() then makes at most one write and one read per
 * stream for each ready child, hands output to the events object, and reaps children whose outputs
 * have both ended. A pid above 0 marks a child not yet reaped, and every method relies on that
 * mark. Entries stay in children_ after reaping, so a child's number remains valid as long as the
 * set.
 */
#include "process/subprocess_set.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/syserror.h"

#include "process/spawn.h"

namespace morl::process {

SubprocessSet::~SubprocessSet() {
    // The kill comes first because reap() waits without a limit. No events are reported on this
    // path.
    for (Child& child : children_)
        if (child.pid > 0) {
            ::kill(child.ownGroup ? -child.pid : child.pid, SIGKILL);
            child.in.reset();
            child.out.reset();
            child.err.reset();
            reap(child);
        }
}

Result<std::size_t> SubprocessSet::start(std::vector<std::string> argv,
                                         std::vector<std::string> env, std::string_view input,
                                         bool ownGroup) {
    Result<Pipe> in = makePipe();
    if (!in)
        return in.error();
    Result<Pipe> out = makePipe();
    if (!out)
        return out.error();
    Result<Pipe> err = makePipe();
    if (!err)
        return err.error();
    // The pipe ends are close-on-exec, and only the duplicates on 0 to 2 survive into the child.
    // If another child inherited a write end, the end of that output would not be seen until it
    // exited too.
    SpawnSetup setup;
    Result<void> ready = setup.redirect(in.value().readEnd.get(), STDIN_FILENO);
    if (ready)
        ready = setup.redirect(out.value().writeEnd.get(), STDOUT_FILENO);
    if (ready)
        ready = setup.redirect(err.value().writeEnd.get(), STDERR_FILENO);
    if (ready)
        ready = setup.defaultSignals();
    if (ready && ownGroup)
        ready = setup.newProcessGroup();
    if (!ready)
        return ready.error();
    // args and vars point into argv and env, which must stay unchanged until the spawn. argv needs
    // at least one text, as args[0] is the program.
    std::vector<char*> args = pointers(argv);
    std::vector<char*> vars = pointers(env);
    Result<pid_t> pid = setup.spawn(args[0], args.data(), vars.data(), true);
    if (!pid)
        return pid.error();
    Child child;
    child.pid = pid.value();
    child.ownGroup = ownGroup;
    // Only our three ends are kept. The child's ends close with the local pipes on return, without
    // which its outputs would never reach their end.
    child.in = std::move(in.value().writeEnd);
    child.out = std::move(out.value().readEnd);
    child.err = std::move(err.value().readEnd);
    child.input = input;
    // The input is fed as the child takes it, never waited for.
    ::fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
    // With nothing to feed, the child sees the end of its input at once instead of at the next
    // poll.
    if (input.empty())
        child.in.reset();
    children_.push_back(std::move(child));
    return children_.size() - 1;
}

void SubprocessSet::feed(Child& child) {
    // A child that has gone makes the write fail with EPIPE; the signal that comes with it
    // must not end this process, so it is held back and taken.
    sigset_t pipeSignal, previous;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // A write may take only part of the chunk, and sent then moves on by that part. Of 100000
    // bytes, the first call offers 65536; if all are taken, 34464 remain for a later poll.
    ssize_t n = ::write(child.in.get(), child.input.data() + child.sent,
                        std::min<std::size_t>(child.input.size() - child.sent, 1 << 16));
    int err = errno;
    // The signal is taken only if the caller had not blocked it, since a pending one could then be
    // the caller's own. The zero timeout keeps this from waiting when SIGPIPE is ignored and none
    // is pending.
    if (n < 0 && err == EPIPE && !::sigismember(&previous, SIGPIPE)) {
        const timespec now{};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    if (n > 0)
        child.sent += static_cast<std::size_t>(n);
    // Written in full, or the child no longer reads it: either way the input ends here.
    if (child.sent == child.input.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
        child.in.reset();
}

// One read per call keeps a busy child from holding up the others. The bytes handed to output()
// lie in the local buffer, so the receiver must copy what it wants to keep.
void SubprocessSet::read(std::size_t index, Fd& fd, Stream stream, SubprocessEvents& events) {
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n > 0) {
        events.output(index, stream, std::string_view(buffer, static_cast<std::size_t>(n)));
        return;
    }
    fd.reset();
    events.closed(index, stream);
}

// Blocks until the child has ended. The pid must be above 0, as waitpid(-1) would take any child;
// setting it to -1 afterwards keeps later signals from a process that reuses the number. Exit
// status 3 gives 3, and SIGKILL (9) gives 137 with signalled set.
ExitStatus SubprocessSet::reap(Child& child) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (WIFSIGNALED(status))
        return ExitStatus{128 + WTERMSIG(status), true};
    return ExitStatus{WEXITSTATUS(status), false};
}

Result<void> SubprocessSet::poll(SubprocessEvents& events, int wake, int timeoutMs) {
    std::vector<pollfd> fds{{wake, POLLIN, 0}}; // a descriptor of -1 is left out by poll
    // Slot 0 is wake, and the k-th polled child has slots 1 + 3k to 3 + 3k, with closed ends
    // keeping theirs. If children 0 and 2 run, child 2 is at 4 to 6.
    std::vector<std::size_t> polled;
    for (std::size_t i = 0; i < children_.size(); ++i) {
        Child& child = children_[i];
        if (child.pid <= 0)
            continue;
        polled.push_back(i);
        fds.push_back({child.in.get(), POLLOUT, 0});
        fds.push_back({child.out.get(), POLLIN, 0});
        fds.push_back({child.err.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs) < 0) {
        int err = errno;
        if (err == EINTR)
            return {};
        return Error{"poll: " + errnoText(err), err};
    }
    std::size_t at = 1;
    for (std::size_t i : polled) {
        // This reference must outlast the callbacks, so output() and closed() must not call
        // start(), which can move children_.
        Child& child = children_[i];
        short inEvents = fds[at].revents, outEvents = fds[at + 1].revents,
              errEvents = fds[at + 2].revents;
        at += 3;
        // Any event counts, not just the one asked for: a hangup or error may come alone, and only
        // the write or read then finds the end.
        if (child.in.valid() && inEvents != 0)
            feed(child);
        if (child.out.valid() && outEvents != 0)
            read(i, child.out, Stream::out, events);
        if (child.err.valid() && errEvents != 0)
            read(i, child.err, Stream::err, events);
    }
    // A child is done once it has closed its outputs; it exits with them.
    for (std::size_t i : polled) {
        Child& child = children_[i];
        if (child.out.valid() || child.err.valid())
            continue;
        // Input not yet taken is dropped here, so that a child still reading sees its end before
        // reap() waits for it.
        child.in.reset();
        events.exited(i, reap(child));
    }
    return {};
}

void SubprocessSet::signal(std::size_t child, int signal) {
    // Without the check, a reaped child's pid of -1 would make kill() address every process it may
    // signal.
    if (running(child))
        ::kill(children_[child].ownGroup ? -children_[child].pid : children_[child].pid, signal);
}

bool SubprocessSet::running(std::size_t child) const {
    return child < children_.size() && children_[child].pid > 0;
}

std::size_t SubprocessSet::runningCount() const {
    return static_cast<std::size_t>(std::count_if(children_.begin(), children_.end(),
                                                  [](const Child& c) { return c.pid > 0; }));
}

} // namespace morl::process
