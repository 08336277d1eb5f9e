#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace morl::process {

// How a child ended: status is its exit status, or 128 and the signal number when a signal
// ended it (as a shell reports it).
struct ExitStatus {
    int status = -1;
    bool signalled = false;
};

enum class Stream { out, err };

// What a SubprocessSet reports while it polls.
class SubprocessEvents {
public:
    virtual ~SubprocessEvents() = default;
    // Bytes a child wrote on one of its outputs.
    virtual void output(std::size_t child, Stream stream, std::string_view bytes) = 0;
    // The end of one output: the child closed it, or it could not be read any more.
    virtual void closed(std::size_t child, Stream stream) = 0;
    // The child has closed both outputs and has been reaped.
    virtual void exited(std::size_t child, ExitStatus status) = 0;
};

// Children with their standard input, output and error on pipes of ours, polled together.
// Each has a number, in the order started. Input is fed from a text as the child takes it,
// and closed after it; a child that no longer reads ends its input. A child is reaped once
// it has closed both outputs. Children still running when the set goes are killed and reaped.
class SubprocessSet {
public:
    SubprocessSet() = default;
    ~SubprocessSet();
    SubprocessSet(const SubprocessSet&) = delete;
    SubprocessSet& operator=(const SubprocessSet&) = delete;

    // Starts argv[0], searched in PATH, with env as its whole environment, default signal
    // dispositions and an empty mask; input (which must outlive the child's input) is its
    // standard input. With ownGroup the child leads a process group of its own, so that a
    // terminal's interrupt reaches only this process, and signal() reaches the whole group.
    // The error holds the errno of the step that failed.
    Result<std::size_t> start(std::vector<std::string> argv, std::vector<std::string> env,
                              std::string_view input, bool ownGroup = false);

    // Waits until something happens (or wake, when not -1, becomes readable; the caller drains
    // it; or timeoutMs milliseconds have passed, when not negative), handles it and reports it
    // to events. Children are handled in the order started: input, output, error; then those
    // whose outputs have both closed are reaped. A poll interrupted by a signal returns with
    // nothing done.
    Result<void> poll(SubprocessEvents& events, int wake = -1, int timeoutMs = -1);

    // Sends signal to a child not yet reaped (to its process group when it leads one).
    void signal(std::size_t child, int signal);

    // Whether the child has not been reaped yet.
    bool running(std::size_t child) const;
    // How many children have not been reaped yet.
    std::size_t runningCount() const;
    pid_t pid(std::size_t child) const { return children_.at(child).pid; }

private:
    struct Child {
        pid_t pid = -1;
        bool ownGroup = false;
        Fd in, out, err;
        std::string_view input;
        std::size_t sent = 0;
    };

    void feed(Child& child);
    void read(std::size_t index, Fd& fd, Stream stream, SubprocessEvents& events);
    static ExitStatus reap(Child& child);

    std::vector<Child> children_;
};

} // namespace morl::process
