/*
 * Decides inside a signal handler what an interrupt does, by the phase that enterPhase last
 * stored. enterPhase composes the texts beforehand and publishes them through an atomic index, so
 * the handler only loads, compares and writes. A recorded signal stays in flags that the job code
 * polls through interruptSignal, while a fleet run reads interruptCount and polls the pipe of
 * interruptWakeup.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/syserror.h"

namespace morl::client {

namespace {

// Texts for the handler, written before the phase that uses them is entered; the handler only
// reads them. Two sets, so that the one in use is never rewritten.
struct Messages {
    std::string first;  // a recorded interrupt while a job may be open
    std::string second; // leaving at once although a job may be open
    std::string running;
};

Messages messageSets[2];
std::atomic<int> currentSet{0};
std::atomic<int> phase{static_cast<int>(JobPhase::idle)};
// Keeps the first recorded signal; nothing here sets it back to 0, so it outlasts later phase
// changes.
volatile std::sig_atomic_t recorded = 0;
volatile std::sig_atomic_t counted = 0;
volatile std::sig_atomic_t wakeWrite = -1;

// Uses write alone, which is async-signal-safe. A short write goes on at done; an error gives up,
// as a handler has nowhere to report it.
void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void onSignal(int signal) {
    // write may change errno while the interrupted code is about to read it, so the paths that
    // return restore it.
    int saved = errno;
    const Messages& m = messageSets[currentSet.load()];
    switch (static_cast<JobPhase>(phase.load())) {
    // The status is 128 plus the signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    case JobPhase::idle:
        ::_exit(128 + signal);
    case JobPhase::running:
        put(m.running);
        ::_exit(128 + signal);
    case JobPhase::opening:
    case JobPhase::collecting:
        if (recorded == 0) {
            recorded = signal;
            put(m.first);
            break;
        }
        put(m.second);
        ::_exit(128 + signal);
    case JobPhase::fleet:
        if (recorded == 0)
            recorded = signal;
        counted = counted + 1;
        if (wakeWrite >= 0) {
            // The pipe is non-blocking, so a full one drops the byte instead of hanging the
            // handler; the count is already raised.
            char byte = 0;
            [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
        }
        break;
    }
    errno = saved;
}

} // namespace

void installInterruptHandlers() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        // The mask below holds back all three signals while the handler runs, so it never
        // interrupts itself between testing and setting recorded.
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaddset(&action.sa_mask, SIGINT);
        ::sigaddset(&action.sa_mask, SIGTERM);
        ::sigaddset(&action.sa_mask, SIGHUP);
        ::sigaction(signal, &action, nullptr);
    }
}

void enterPhase(JobPhase next, const std::string& projectID, const std::string& abortCommand) {
    if (!projectID.empty()) {
        int spare = 1 - currentSet.load();
        Messages& m = messageSets[spare];
        m.first = "morl: interrupted: abandoning the job for " + projectID +
                  " (interrupt again to leave at once)\n";
        m.second = "morl: left at once: the job for " + projectID +
                   " may still be open; clear it with: " + abortCommand + "\n";
        m.running = "morl: interrupted: the daemon completes the run for " + projectID +
                    " on its own (a run is never cut short)\n";
        // The index moves only once the texts are complete, and the phase only after that, so a
        // signal at any point finds finished messages.
        currentSet.store(spare);
    }
    phase.store(static_cast<int>(next));
}

int interruptSignal() {
    return recorded;
}

int interruptCount() {
    return counted;
}

Result<int> interruptWakeup() {
    static int readEnd = -1;
    if (readEnd >= 0)
        return readEnd;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        return Error{"pipe2: " + errnoText(err), err};
    }
    readEnd = ends[0];
    wakeWrite = ends[1];
    return readEnd;
}

} // namespace morl::client
