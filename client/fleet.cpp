/*
 * Applies or plans a project on many hosts, each through an ssh process of its own that gets a
 * bundle on standard input. prepare checks everything locally and packs the bundles, hostRuns adds
 * the command lines, runBatches goes through the batches, and runOnHosts serves the processes of a
 * batch from one poll loop. Output lines and ends of hosts go to a FleetHandler, whose two
 * subclasses turn them into output, table rows and outcomes; the worst outcome decides the exit
 * status. The interrupt counters are global and are not reset between batches.
 */
#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include <boost/json.hpp>

#include "bundle.h"
#include "base/fd.h"
#include "inventory.h"
#include "json_fields.h"
#include "output.h"
#include "selection.h"
#include "summary.h"
#include "documents/yaml/emitter.h"

// Passed to posix_spawnp, so that ssh runs with this client's own environment.
extern char** environ;

namespace morl::client {

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// ---- interrupts -------------------------------------------------------------------------
// The fan-out waits in poll; a signal is recorded and wakes it through a pipe.

volatile std::sig_atomic_t interruptCount = 0;
// The first signal to arrive, which later decides the exit status; further ones only raise
// interruptCount.
volatile std::sig_atomic_t interruptNumber = 0;
// Global because a signal handler gets no argument of ours. It is -1 until installFleetHandlers
// has opened the pipe.
int wakeWrite = -1;

// Keeps to what a signal handler may do: it sets sig_atomic_t variables and calls write. errno is
// put back because the interrupted code may be just about to read it.
void onInterrupt(int signal) {
    int saved = errno;
    if (interruptCount == 0)
        interruptNumber = signal;
    interruptCount = interruptCount + 1;
    char byte = 0;
    // The byte carries no meaning, it only makes the pipe readable. The result can be ignored: if
    // the pipe is full, poll wakes anyway.
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

// Installs the handlers (leaving ignored signals ignored, as for a command started in the
// background) and returns the read end of the wake-up pipe.
Fd installFleetHandlers() {
    int ends[2];
    // Both ends are non-blocking: the handler must not hang on a full pipe, and the loop that
    // drains the pipe ends when a read finds it empty.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    // Set before any handler is installed, so that onInterrupt finds a valid descriptor from its
    // first call on.
    wakeWrite = ends[1];
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        // Restarts reads and writes that a signal cuts off. poll is not restarted even so; it
        // fails with EINTR, which runOnHosts takes as a reason to go round again.
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A host whose ssh has gone must not end the whole run when its bundle is written.
    ::signal(SIGPIPE, SIG_IGN);
    // The caller has to keep this open for as long as hosts run, since runOnHosts polls it. The
    // write end stays open in wakeWrite.
    return Fd(ends[0]);
}

// ---- one ssh per host -------------------------------------------------------------------

struct HostRun {
    std::string host;              // the inventory's name
    std::vector<std::string> argv; // ssh and its arguments
    // Points into Prepared::bundles and is not owned, so the prepared run must outlive the host
    // runs and its bundles must not move.
    const std::string* bundle = nullptr;
    bool notRun = false; // left out after too many failures
    std::string notRunReason;
    pid_t pid = -1;
    Fd in, out, err;
    // How much of the bundle has been written to ssh so far; the next write starts there.
    std::size_t sent = 0;
    // The start of a line whose line feed has not arrived yet, one for each output stream.
    std::string outPending, errPending;
    Clock::time_point started, ended;
    // Set as soon as a start is tried, even one that fails. A host where this is false was never
    // tried at all.
    bool begun = false;
    // The exit status of ssh, or 128 plus the number of the signal that ended it; -1 as long as
    // there is neither, as when ssh could not be started.
    int status = -1;
    bool signalled = false;
    bool stopped = false;   // this client ended its ssh after an interrupt
    std::string firstError; // the first line on standard error
    std::string lastError;  // the last one
    std::string sudoError;  // the last of sudo's own, when it refused to run morl
    std::string startError; // ssh could not be started

    // Needs ended to be set, which startHost does on a failed start and runOnHosts before it
    // reports the host. A host never begun counts as 0 seconds.
    double seconds() const {
        return begun ? std::chrono::duration<double>(ended - started).count() : 0.0;
    }
};

// One host's line of the table that ends a fleet run.
struct Row {
    std::string host;
    std::string verdict;
    Colour colour = Colour::bold;
    // One figure for each count column, in the order of the column names. printTable indexes it by
    // column, so it must not be shorter than the list of names.
    std::vector<std::uint64_t> counts;
    double seconds = 0;
    std::string reason;
};

// Receives what the hosts of a run print and how they end. Calls come from the single thread of
// the poll loop, so the handlers need no locks. A host ends either in ended or in skipped, and
// each of the two has to leave a row for it.
class FleetHandler {
public:
    explicit FleetHandler(bool prefixed) : prefixed_(prefixed) {}
    virtual ~FleetHandler() = default;
    virtual void outLine(HostRun& host, std::string_view line) = 0;
    // Standard error is passed on line by line as it comes; the line is built as one text, so that
    // the prefix and the line go to writeAll together.
    virtual void errLine(HostRun& host, std::string_view line) {
        writeAll(STDERR_FILENO, prefix(host) + std::string(line) + "\n");
    }
    // An implementation has to put the host's row into rows_ and raise failures_ when the host did
    // not succeed: rows needs the first and --max-fail the second.
    virtual void ended(HostRun& host) = 0;

    // A host left out after too many failures: a row of its own, no part of the exit status.
    void skipped(HostRun& host, std::size_t countColumns, bool json) {
        // Only JSON output gets a line of its own for such a host; otherwise the table alone shows
        // it. failures_ is left as it is, because the host did not fail.
        if (json)
            writeOut(boost::json::serialize(boost::json::object{{"host", host.host},
                                                                {"type", "not run"},
                                                                {"message", host.notRunReason}}) +
                     "\n");
        rows_[host.host] = Row{
            host.host, "not run",        Colour::yellow, std::vector<std::uint64_t>(countColumns),
            0,         host.notRunReason};
    }

    // The hosts that ended without success so far.
    std::size_t failures() const { return failures_; }

    // The rows in the order of the hosts; every host has one once it has ended.
    std::vector<Row> rows(const std::vector<HostRun>& hosts) const {
        // Uses at, so a host without a row raises an exception instead of giving an empty line. It
        // may be called only when all batches are through.
        std::vector<Row> out;
        for (const HostRun& host : hosts)
            out.push_back(rows_.at(host.host));
        return out;
    }

protected:
    // What goes before each line of host's output when several hosts share the terminal.
    std::string prefix(const HostRun& host) const { return prefixed_ ? host.host + ": " : ""; }

    // The name of the host is the key, so two runs of the same name would share one row.
    std::map<std::string, Row> rows_; // by host, filled as each host ends
    std::size_t failures_ = 0;

private:
    bool prefixed_;
};

// Makes the null-terminated array that posix_spawnp expects. The pointers lead into texts, which
// must stay alive and unchanged while the array is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts ssh for one host with its three standard streams on pipes of ours.
void startHost(HostRun& run, std::vector<std::string> argv) {
    // Marked before anything can fail, so that a failed start is told apart from a host that was
    // never tried.
    run.begun = true;
    run.started = Clock::now();
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the ssh of other hosts. If another process held
    // a copy of a write end, its reader would not see the end of the stream. The dup2 actions
    // below make the copies that this ssh does keep.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // Signals are set back to their defaults and the mask is emptied, because ssh would otherwise
    // inherit the ignored SIGPIPE of this client.
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args = pointers(argv);
    // posix_spawnp returns the error number instead of setting errno, which is why strerror below
    // gets failed.
    int failed = ::posix_spawnp(&run.pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The ends that now belong to ssh are closed here whether or not the start worked. While this
    // client held the write ends, reading from the host would never come to an end.
    for (int fd : {in[0], out[1], err[1]})
        ::close(fd);
    run.in.reset(in[1]);
    run.out.reset(out[0]);
    run.err.reset(err[0]);
    // Leaves a host that looks finished: no pid, no open pipes, an end time and startError.
    // runOnHosts sees the negative pid and reports it at once.
    if (failed != 0) {
        run.pid = -1;
        run.in.reset();
        run.out.reset();
        run.err.reset();
        run.startError = "cannot start " + argv.front() + ": " + std::strerror(failed);
        run.ended = Clock::now();
        return;
    }
    ::fcntl(run.in.get(), F_SETFL, O_NONBLOCK);
}

// Reads what one output stream has; hands on every whole line, and at its end the last
// line without a line feed. False once the stream has ended.
template <class OnLine> bool pumpStream(Fd& fd, std::string& pending, OnLine onLine) {
    // Takes one read for each call, so a host with much output cannot keep the others waiting. If
    // pending holds \"ab\" and \"c\\nde\" arrives, onLine gets \"abc\" and \"de\" is left for the
    // next call.
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // Nothing to read just now; the stream is still open.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1)
            onLine(std::string_view(pending).substr(start, end - start));
        // Removed once after the loop and not line by line. The views given to onLine point into
        // pending, so onLine must copy whatever it wants to keep.
        pending.erase(0, start);
        return true;
    }
    // Reached at the end of the stream and on a read error alike; what is left without a line feed
    // still counts as a line.
    if (!pending.empty())
        onLine(std::string_view(pending));
    pending.clear();
    fd.reset();
    return false;
}

// Runs ssh for every host of a batch, at most parallel at once, in the order given, and feeds
// each its bundle. A first interrupt starts no more hosts and ends the running ssh processes
// (the remote side refuses a bundle cut short; a remote job whose bundle had arrived goes on to
// its end); a second one kills them. Returns the interrupting signal, or 0.
int runOnHosts(const std::vector<HostRun*>& hosts, int parallel, const Fd& wake,
               FleetHandler& handler) {
    std::size_t next = 0;
    std::vector<HostRun*> running;
    // Starts at 0 for every batch while interruptCount goes on. After an interrupt in an earlier
    // batch the first pass below therefore starts nothing, and the hosts of this batch are
    // reported as not started.
    int signalsSeen = 0;
    for (;;) {
        // Checked at the top of each round, before hosts are started. A signal that comes after
        // this check has put a byte into the pipe, so poll returns at once and the next round sees
        // it.
        if (interruptCount > signalsSeen) {
            signalsSeen = interruptCount;
            // The pids are still valid: a host leaves running only after waitpid has collected it.
            // If two signals arrive before this check, the count is already 2 and SIGKILL is sent
            // straight away.
            for (HostRun* run : running) {
                ::kill(run->pid, signalsSeen == 1 ? SIGTERM : SIGKILL);
                run->stopped = true;
            }
        }
        // Fills the free places: with parallel at 5 and 3 hosts running, two more start. Later
        // hosts get their turn as earlier ones end.
        while (signalsSeen == 0 && next < hosts.size() &&
               running.size() < static_cast<std::size_t>(parallel)) {
            HostRun& run = *hosts[next++];
            startHost(run, run.argv);
            if (run.pid < 0)
                handler.ended(run);
            else
                running.push_back(&run);
        }
        // Nothing runs and nothing more may start: either the batch is through or an interrupt
        // keeps the remaining hosts back.
        if (running.empty())
            break;

        // Slot 0 is the wake-up pipe, followed by three slots for each running host in the order
        // in, out, err. The second host thus has slots 4, 5 and 6. The code that reads the results
        // below counts on this layout.
        std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
        for (HostRun* run : running)
            for (const Fd* fd : {&run->in, &run->out, &run->err})
                fds.push_back({fd->get(), static_cast<short>(fd == &run->in ? POLLOUT : POLLIN),
                               0}); // a closed stream (-1) is left out by poll
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal came in; the next round looks at the interrupt count.
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
        }
        // Empties the pipe, since a byte left in it would make each following poll return at once.
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(wake.get(), drain, sizeof drain) > 0) {
            }
        }
        // Walks the slots in step with running, which must not change between building fds and the
        // end of this loop. Finished hosts are therefore removed in a loop of their own
        // afterwards.
        std::size_t at = 1;
        for (HostRun* run : running) {
            short inEvents = fds[at].revents, outEvents = fds[at + 1].revents,
                  errEvents = fds[at + 2].revents;
            at += 3;
            // Any event counts, not just POLLOUT: when ssh has closed its end poll reports an
            // error, and the write then fails and leads to the close below.
            if (run->in.valid() && inEvents != 0) {
                const std::string& bundle = *run->bundle;
                // At most 65536 bytes in one go, and the pipe is non-blocking, so a slow host
                // takes what it can and the others are served meanwhile. sent remembers where to
                // go on.
                ssize_t n = ::write(run->in.get(), bundle.data() + run->sent,
                                    std::min<std::size_t>(bundle.size() - run->sent, 1 << 16));
                if (n > 0)
                    run->sent += static_cast<std::size_t>(n);
                // Written in full, or ssh no longer reads it (it has failed, or the remote
                // side stopped reading): either way the input ends here.
                if (run->sent == bundle.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
                    run->in.reset();
            }
            if (run->out.valid() && outEvents != 0)
                pumpStream(run->out, run->outPending,
                           [&](std::string_view line) { handler.outLine(*run, line); });
            if (run->err.valid() && errEvents != 0)
                pumpStream(run->err, run->errPending, [&](std::string_view line) {
                    // ssh ends its own messages with a carriage return too.
                    if (line.ends_with('\r'))
                        line.remove_suffix(1);
                    // The first and last lines are both kept because the handlers choose between
                    // them for the reason; which of the two tells more depends on how the host
                    // failed.
                    if (run->firstError.empty())
                        run->firstError.assign(line);
                    if (line.starts_with("sudo: "))
                        run->sudoError.assign(line);
                    run->lastError.assign(line);
                    handler.errLine(*run, line);
                });
        }
        // A host is done once ssh has closed its outputs; it exits with them.
        for (auto it = running.begin(); it != running.end();) {
            HostRun& run = **it;
            // Both outputs have to be at their end, so that no line can arrive after the host has
            // been reported.
            if (run.out.valid() || run.err.valid()) {
                ++it;
                continue;
            }
            // Closed before the wait: an ssh that still reads its input gets the end of it and is
            // not left waiting for the rest of the bundle.
            run.in.reset();
            int status = 0;
            // Collects the process, which also frees its pid. A signal may cut the wait short,
            // hence the loop.
            while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.ended = Clock::now();
            run.signalled = WIFSIGNALED(status);
            // Uses the shell's convention for a signal: an ssh ended by SIGTERM gives 128 + 15 =
            // 143. signalled tells this apart from an ssh that itself exits with such a number.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            handler.ended(run);
            // erase returns the element that follows, so the loop goes on without a step of its
            // own.
            it = running.erase(it);
        }
    }
    // Hosts never started are reported as such.
    for (; next < hosts.size(); ++next)
        handler.ended(*hosts[next]);
    return interruptNumber;
}

// ---- the table --------------------------------------------------------------------------

// The table on standard error: left-aligned host and verdict, right-aligned figures, the
// reason last.
void printTable(const std::vector<std::string>& countNames, std::vector<Row> rows,
                const char* verdictHeader) {
    bool colour = colourWanted(STDERR_FILENO);
    // The widths start with those of the headings, 4 for \"HOST\", and grow to the longest entry
    // of the column.
    std::size_t hostWidth = 4, verdictWidth = std::strlen(verdictHeader);
    for (const Row& row : rows) {
        hostWidth = std::max(hostWidth, row.host.size());
        verdictWidth = std::max(verdictWidth, row.verdict.size());
    }
    // Fills up with blanks on one side and never cuts: a text wider than its column pushes the
    // rest of the line to the right.
    auto pad = [](std::string text, std::size_t width, bool right) {
        if (text.size() >= width)
            return text;
        std::string space(width - text.size(), ' ');
        return right ? space + text : text + space;
    };
    std::string out =
        pad("HOST", hostWidth, false) + "  " + pad(verdictHeader, verdictWidth, false);
    for (const std::string& name : countNames)
        out += "  " + name;
    out += "  SECONDS  REASON\n";
    for (const Row& row : rows) {
        // Padded first and coloured afterwards, because colour codes would count in the size of
        // the text and throw the columns off.
        std::string line = pad(row.host, hostWidth, false) + "  " +
                           paint(pad(row.verdict, verdictWidth, false), row.colour, colour);
        // Each figure is as wide as the heading above it: 12 under \"CREATED\" gets five blanks
        // before it.
        for (std::size_t i = 0; i < countNames.size(); ++i)
            line += "  " + pad(std::to_string(row.counts[i]), countNames[i].size(), true);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
        // 7 is the width of the heading \"SECONDS\".
        line += "  " + pad(seconds, 7, true);
        if (!row.reason.empty())
            line += "  " + row.reason;
        // Trailing blanks of a row without reason go.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    writeAll(STDERR_FILENO, out);
}

// Drops the program's own mark from a message, as the reason in the table does not need it:
// \"morl: no such file\" becomes \"no such file\". Other lines are passed on whole.
std::string withoutMorlMark(std::string_view line) {
    if (line.starts_with("morl: "))
        line.remove_prefix(6);
    return std::string(line);
}

// An event of the remote side with the host first.
json::object withHost(const std::string& host, const json::object& event) {
    // Built anew instead of adding to the event, so that host becomes the first field. A host
    // field in the event itself is left out: the inventory's name counts.
    json::object out;
    out["host"] = host;
    for (const auto& field : event)
        if (field.key() != "host")
            out[field.key()] = field.value();
    return out;
}

// ---- preparing a fleet run --------------------------------------------------------------

// One host of a run: its inventory entry and the bundle it receives.
struct PreparedHost {
    InventoryHost host;
    // An index into Prepared::bundles, which lets several hosts share one bundle.
    std::size_t bundle = 0;
};

// All that a run needs once the local checks have passed. HostRun holds pointers into bundles, so
// this must not be changed or dropped while hosts run.
struct Prepared {
    Project project;
    // The documents named on the remote command line, taken from the first bundle packed, as is
    // project.
    std::vector<std::string> documents;
    std::vector<std::string> bundles; // one for each set of inventory variables
    std::vector<PreparedHost> hosts;  // in the order the run takes them
    HostAmount serial;
    std::optional<HostAmount> maxFail;
};

// Splits a text of several lines and hands each to say on its own. A line feed at the end does not
// cause an extra empty line.
void sayLines(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        say(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// The hosts a run takes, selected and in order.
Result<std::vector<InventoryHost>> fleetHosts(const FleetOptions& fleet) {
    Result<Inventory> inventory = loadInventory(fleet);
    if (!inventory)
        return inventory.error();
    // Positions in the inventory, not copies of its entries. Selecting and ordering work on these
    // numbers, and the entries are moved out only at the end.
    Result<std::vector<std::size_t>> taken = selectHosts(inventory.value(), fleet.limit);
    if (!taken)
        return taken.error();
    Result<HostOrder> order = parseOrder(fleet.order);
    if (!order)
        return order.error();
    orderHosts(taken.value(), inventory.value(), order.value());
    std::vector<InventoryHost> hosts;
    // Moves each entry out of the inventory, so a position must not occur twice in taken.
    for (std::size_t i : taken.value())
        hosts.push_back(std::move(inventory.value()[i]));
    return hosts;
}

// Checks everything locally, as a local apply does, and packs the bundles: one for each set
// of inventory variables, read and checked with them. On a failure says why (nothing has been
// sent anywhere).
std::optional<Prepared> prepare(const ProjectArgs& args, const FleetOptions& fleet,
                                const char* sentNothing) {
    // The hosts are settled before the project is read, so a wrong inventory, limit or order is
    // reported without that work.
    Result<std::vector<InventoryHost>> hosts = fleetHosts(fleet);
    if (!hosts) {
        say(hosts.error().text);
        return std::nullopt;
    }
    Prepared prepared;
    if (!fleet.serial.empty()) {
        Result<HostAmount> serial = parseAmount(fleet.serial, "--serial", 1);
        if (!serial) {
            say(serial.error().text);
            return std::nullopt;
        }
        prepared.serial = serial.value();
    }
    // Stays unset without the option, and then no number of failures stops the run. The last
    // argument of parseAmount is 0 here but 1 for --serial.
    if (!fleet.maxFail.empty()) {
        Result<HostAmount> maxFail = parseAmount(fleet.maxFail, "--max-fail", 0);
        if (!maxFail) {
            say(maxFail.error().text);
            return std::nullopt;
        }
        prepared.maxFail = maxFail.value();
    }
    bool oneDirectory = false;
    // Only a single path can stand for the project directory. The error code version of
    // is_directory gives false on a failure instead of throwing.
    if (args.paths.size() == 1) {
        std::error_code ignored;
        oneDirectory = std::filesystem::is_directory(args.paths.front(), ignored);
    }
    if (!args.pwd && !oneDirectory) {
        say("a fleet apply sends the project directory: give one directory, or --pwd DIR");
        return std::nullopt;
    }
    Result<Project> collected = collectProject(args);
    if (!collected) {
        say(collected.error().text);
        return std::nullopt;
    }
    // Checked before anything is packed or sent, because the id has to be able to name a directory
    // of its own.
    if (MaybeError err = checkBundleProjectID(collected.value().id)) {
        say(err->text);
        return std::nullopt;
    }
    // Hosts with the same inventory variables share one reading of the project and one bundle.
    std::map<std::string, std::size_t> bundleOf;
    for (InventoryHost& host : hosts.value()) {
        // The layers written out as text serve as the key. The \"---\" line before each keeps
        // apart hosts whose entries are the same but divided differently among the layers.
        std::string key;
        for (const yaml::Mapping& layer : host.layers) {
            key += "---\n";
            yaml::appendEntries(key, layer, 0);
        }
        // try_emplace adds the key only if it is new and records the place the next bundle will
        // get. For web1 and web2 with the same variables and db1 with others, the hosts get 0, 0
        // and 1, and two bundles are packed.
        auto [found, fresh] = bundleOf.try_emplace(key, prepared.bundles.size());
        if (fresh) {
            // Each reading starts from a fresh copy of the collected project, so the variables of
            // one group of hosts do not reach the next.
            Project project = collected.value();
            project.variables.inventory = host.layers;
            if (Result<void> read = readProject(project); !read) {
                // Names the first host of the group, since the same project may read well with the
                // variables of another. Without inventory variables the name would add nothing.
                if (!host.layers.empty())
                    say("with the inventory variables of host " + host.name + ":");
                sayLines(read.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            Result<BundleContents> contents = bundleFiles(project);
            if (!contents) {
                say(contents.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            Result<std::string> bundle = writeBundle(contents.value().files);
            if (!bundle) {
                say(bundle.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            // Kept from the first bundle only; the remote command lines of all hosts are built
            // from them.
            if (prepared.bundles.empty()) {
                prepared.documents = std::move(contents.value().documents);
                prepared.project = std::move(project);
            }
            // Must come after each successful packing and exactly once, as the index stored in
            // bundleOf was taken from the size before it.
            prepared.bundles.push_back(std::move(bundle).value());
        }
        // found leads to the index whether the key was new or known. The host is moved from here,
        // so the code above must be done with it.
        prepared.hosts.push_back(PreparedHost{std::move(host), found->second});
    }
    return prepared;
}

// ssh's arguments for one host, its destination and the remote command last. Never a password
// prompt, no pseudo-terminal (the bundle is binary: no escape character either), nothing
// forwarded that the command does not need. The host's own settings go before the run's:
// ssh keeps the first value of an option.
std::vector<std::string> sshArguments(const FleetOptions& fleet, const InventoryHost& host,
                                      const std::string& command) {
    std::vector<std::string> argv = {"ssh", "-T", "-a", "-x", "-e", "none", "-o", "BatchMode=yes"};
    if (host.user)
        argv.insert(argv.end(), {"-o", "User=" + *host.user});
    if (host.port)
        argv.insert(argv.end(), {"-o", "Port=" + std::to_string(*host.port)});
    for (const std::string& option : host.sshOptions)
        argv.insert(argv.end(), {"-o", option});
    for (const std::string& option : fleet.sshOptions) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    // Ends the options, so the address after it is not read as one even if it begins with a dash.
    argv.push_back("--");
    argv.push_back(host.address);
    argv.push_back(command);
    return argv;
}

// The runs of the prepared hosts, each with its ssh command line; remote makes the remote
// command for a bundle's size.
template <class Remote>
std::vector<HostRun> hostRuns(const Prepared& prepared, const FleetOptions& fleet, Remote remote) {
    // Sized once and not grown afterwards, so pointers to its elements stay good; runBatches hands
    // such pointers to runOnHosts.
    std::vector<HostRun> runs(prepared.hosts.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const PreparedHost& host = prepared.hosts[i];
        const std::string& bundle = prepared.bundles[host.bundle];
        runs[i].host = host.host.name;
        runs[i].bundle = &bundle;
        // The remote side gets the size of its bundle on the command line, so the command is made
        // for each host separately. sudo is used if either the run or the host's own entry asks
        // for it.
        runs[i].argv = sshArguments(fleet, host.host,
                                    remoteCommandLine(remoteCommand(
                                        remote(bundle.size()), fleet.become || host.host.become)));
    }
    return runs;
}

// Runs the hosts batch after batch; after a batch in which failures went beyond --max-fail,
// the hosts left are not run. Returns the interrupting signal, or 0.
int runBatches(std::vector<HostRun>& hosts, const Prepared& prepared, const FleetOptions& fleet,
               FleetHandler& handler, std::size_t countColumns, bool json) {
    // Installed once for all batches, so that an interrupt between two batches is recorded too.
    Fd wake = installFleetHandlers();
    // The positions 0, 1, 2 and so on, which hostBatches divides up; the hosts themselves stay
    // where they are.
    std::vector<std::size_t> order(hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    int signal = 0;
    // Empty as long as the run may go on. Once set, it is also the reason shown for the hosts left
    // out.
    std::string stopped;
    for (const std::vector<std::size_t>& batch : hostBatches(order, prepared.serial)) {
        std::vector<HostRun*> runs;
        for (std::size_t i : batch)
            runs.push_back(&hosts[i]);
        // The remaining batches are still gone through, because each host left out needs its row
        // for the table.
        if (!stopped.empty()) {
            for (HostRun* run : runs) {
                run->notRun = true;
                run->notRunReason = stopped;
                handler.skipped(*run, countColumns, json);
            }
            continue;
        }
        signal = runOnHosts(runs, fleet.parallel, wake, handler);
        // Looked at between batches only, so a batch that has begun runs to its end. The failures
        // are those of all batches so far, measured against all hosts of the run.
        if (prepared.maxFail && failuresExceed(*prepared.maxFail, handler.failures(), hosts.size()))
            stopped = "not run: " + std::to_string(handler.failures()) + " of " +
                      std::to_string(hosts.size()) + " hosts failed, more than --max-fail " +
                      fleet.maxFail;
    }
    return signal;
}

// ---- apply ------------------------------------------------------------------------------

const std::vector<std::string> applyCountNames = {"CREATED",  "UPDATED", "DELETED", "UNCHANGED",
                                                  "REPAIRED", "SKIPPED", "FAILED"};

// Turns the JSON events that the remote apply prints into output for the user, and keeps each
// host's verdict event until the host ends. The row, the reason and the outcome are worked out in
// ended, when the exit status is known as well.
class ApplyHandler : public FleetHandler {
public:
    ApplyHandler(const ApplyOptions& options, std::size_t hosts)
        : FleetHandler(hosts > 1), options_(options), colour_(colourWanted(STDOUT_FILENO)) {}

    void outLine(HostRun& host, std::string_view line) override {
        // The version of parse with an error code does not throw, as a line that is no JSON is to
        // be expected here.
        json::error_code ec;
        json::value value = json::parse(line, ec);
        if (ec || !value.is_object()) {
            // Not an event of morl (a login script's words, say): shown as it is.
            if (options_.json)
                writeOut(json::serialize(
                             json::object{{"host", host.host}, {"type", "line"}, {"text", line}}) +
                         "\n");
            else if (!options_.quiet)
                writeOut(prefix(host) + std::string(line) + "\n");
            return;
        }
        const json::object& event = value.get_object();
        const json::value* type = event.if_contains("type");
        // Kept in quiet and in JSON mode too, since ended takes the counts and the message from
        // it. A later verdict event of the same host replaces an earlier one.
        if (type != nullptr && type->is_string() && type->get_string() == "verdict")
            verdicts_[host.host] = event;
        if (options_.json) {
            writeOut(json::serialize(withHost(host.host, event)) + "\n");
            return;
        }
        // As text, only line events are shown, and in quiet mode not even those. A quiet run shows
        // one closing line for each host, which ended writes.
        if (options_.quiet || type == nullptr || !type->is_string() || type->get_string() != "line")
            return;
        const json::value* text = event.if_contains("text");
        if (text != nullptr && text->is_string())
            writeOut(prefix(host) + lineInColour(text->get_string()) + "\n");
    }

    void ended(HostRun& host) override {
        // Holds for a host never tried and for one whose ssh this client ended. Its exit status
        // says nothing then, so it is not looked at.
        HostOutcome outcome = HostOutcome::interrupted;
        if (host.begun && !host.stopped)
            outcome = host.startError.empty() ? applyOutcome(host.status, host.signalled)
                                              : HostOutcome::unreachable;
        outcomes_.push_back(outcome);
        // Counts towards --max-fail: whatever is neither changed nor unchanged is a failure here,
        // busy and interrupted included.
        if (outcome != HostOutcome::changed && outcome != HostOutcome::unchanged)
            ++failures_;
        Row row{host.host, verdictWord(outcome, host), colourOf(outcome), {}, host.seconds(), ""};
        Counts counts;
        std::string message;
        bool verdictOk = false;
        auto found = verdicts_.find(host.host);
        if (found != verdicts_.end()) {
            const json::object& event = found->second;
            if (const json::value* m = event.if_contains("message"); m && m->is_string())
                message = m->get_string();
            if (const json::value* ok = event.if_contains("ok"); ok && ok->is_bool())
                verdictOk = ok->get_bool();
            if (const json::value* s = event.if_contains("summary"); s && s->is_object()) {
                const json::object& c = s->get_object();
                counts = {countOf(c, "created"),   countOf(c, "updated"),    countOf(c, "deleted"),
                          countOf(c, "unchanged"), countOf(c, "repaired"),   countOf(c, "skipped"),
                          countOf(c, "failed"),    countOf(c, "unconfirmed")};
            }
        }
        // Must follow the order of applyCountNames, because the table matches figures and headings
        // by position.
        row.counts = {counts.created,  counts.updated, counts.deleted, counts.unchanged,
                      counts.repaired, counts.skipped, counts.failed};
        bool success = outcome == HostOutcome::changed || outcome == HostOutcome::unchanged;
        // From the surest cause to the vaguest: never started, stopped by this client, ssh not
        // startable, the failed verdict's own message, sudo's refusal, and last a line from
        // standard error. A success gets no reason from this chain.
        if (!host.begun)
            row.reason = "not started: interrupted";
        else if (host.stopped)
            row.reason = "interrupted: the connection was closed";
        else if (!host.startError.empty())
            row.reason = host.startError;
        else if (!success && !message.empty() && !verdictOk)
            row.reason = message;
        else if (outcome == HostOutcome::rejected && !host.sudoError.empty())
            row.reason = host.sudoError; // sudo would not run morl
        else if (!success) // ssh says last why it failed; a refused command line says it first
            row.reason = withoutMorlMark(outcome == HostOutcome::rejected ? host.firstError
                                                                          : host.lastError);
        // Added even to a success, since the table has no column for unconfirmed actions. It joins
        // an earlier reason with a semicolon.
        if (counts.unconfirmed > 0)
            row.reason += (row.reason.empty() ? "" : "; ") + std::to_string(counts.unconfirmed) +
                          " unconfirmed";
        // Only where a job has run to a verdict; for the others the reason in the table has to do.
        bool realVerdict =
            success || outcome == HostOutcome::failed || outcome == HostOutcome::failedChanged;
        if (options_.quiet && !options_.json && realVerdict && found != verdicts_.end())
            writeOut(prefix(host) + lineInColour("[morl] " + message) + "\n");
        // A host that printed no verdict event gets one here, with zero counts and the reason as
        // its message, so that a reader of the JSON finds a verdict for each host that ended.
        if (options_.json && found == verdicts_.end())
            writeOut(json::serialize(withHost(host.host, {{"type", "verdict"},
                                                          {"ok", false},
                                                          {"message", row.reason},
                                                          {"summary",
                                                           {{"created", 0},
                                                            {"updated", 0},
                                                            {"deleted", 0},
                                                            {"unchanged", 0},
                                                            {"repaired", 0},
                                                            {"skipped", 0},
                                                            {"failed", 0},
                                                            {"unconfirmed", 0}}}})) +
                     "\n");
        rows_[host.host] = std::move(row);
    }

    const std::vector<HostOutcome>& outcomes() const { return outcomes_; }

private:
    // Colours only a line that verdictOf recognises as a verdict: green for ok, red otherwise. Any
    // other text comes back unchanged.
    std::string lineInColour(std::string_view text) const {
        if (std::optional<Verdict> verdict = verdictOf(text))
            return paint(text, verdict->ok ? Colour::green : Colour::red, colour_);
        return std::string(text);
    }

    static std::string verdictWord(HostOutcome outcome, const HostRun& host) {
        switch (outcome) {
        case HostOutcome::interrupted:
            // One outcome with two words: a host that never began has nothing that could have been
            // interrupted.
            return host.begun ? "interrupted" : "not started";
        case HostOutcome::failedChanged:
        case HostOutcome::failed:
            return "failed";
        case HostOutcome::rejected:
            return "rejected";
        case HostOutcome::unreachable:
            return "unreachable";
        case HostOutcome::busy:
            return "busy";
        case HostOutcome::changed:
        case HostOutcome::unchanged:
            return "succeeded";
        }
        return "?";
    }

    static Colour colourOf(HostOutcome outcome) {
        switch (outcome) {
        case HostOutcome::changed:
        case HostOutcome::unchanged:
            return Colour::green;
        case HostOutcome::failed:
        case HostOutcome::failedChanged:
            return Colour::red;
        default:
            return Colour::yellow;
        }
    }

    // A reference, so the options must outlive the handler; runFleetApply keeps both for the whole
    // run.
    const ApplyOptions& options_;
    bool colour_;
    std::map<std::string, json::object> verdicts_;
    // In the order in which hosts ended. Hosts left out by --max-fail have no entry and so do not
    // affect the exit status.
    std::vector<HostOutcome> outcomes_;
};

// ---- plan -------------------------------------------------------------------------------

const std::vector<std::string> planCountNames = {"CREATE", "UPDATE", "DELETE", "COMPARE",
                                                 "TRIGGER"};

// Declared from worst to best, because PlanHandler::status takes the smallest as the outcome of
// the whole run.
enum class PlanOutcome { interrupted, failed, changes, none };

// Holds back the plan that each host prints as one JSON object and shows it when the host ends,
// once the exit status tells whether it can be relied on.
class PlanHandler : public FleetHandler {
public:
    PlanHandler(const PlanOptions& options, std::size_t hosts)
        : FleetHandler(hosts > 1), options_(options) {}

    void outLine(HostRun& host, std::string_view line) override {
        json::error_code ec;
        json::value value = json::parse(line, ec);
        // The first object of a host is its plan. Whatever else arrives, a second object included,
        // is passed on as a plain line.
        if (!ec && value.is_object() && !plans_.contains(host.host)) {
            plans_[host.host] = value.get_object();
            return;
        }
        if (options_.json)
            writeOut(json::serialize(
                         json::object{{"host", host.host}, {"type", "line"}, {"text", line}}) +
                     "\n");
        else
            writeOut(prefix(host) + std::string(line) + "\n");
    }

    void ended(HostRun& host) override {
        Row row{host.host, "", Colour::yellow, {0, 0, 0, 0, 0}, host.seconds(), ""};
        auto found = plans_.find(host.host);
        PlanOutcome outcome;
        if (!host.begun) {
            // A host never tried is settled first, since its status is still -1 and there is no
            // output to judge by.
            outcome = PlanOutcome::interrupted;
            row.verdict = "not started";
            row.reason = "not started: interrupted";
        } else if (host.stopped || host.signalled || (host.status >= 128 && host.status != 255)) {
            outcome = PlanOutcome::interrupted;
            row.verdict = "interrupted";
            row.reason = host.stopped ? "interrupted: the connection was closed"
                                      : withoutMorlMark(host.lastError);
        } else if (found == plans_.end() || (host.status != 0 && host.status != 2)) {
            // Without a plan, or with a status other than 0 and 2, there is nothing sound to show.
            // 255 is what ssh returns for its own failures, so it counts as unreachable and not as
            // an interrupt, although it is above 128.
            outcome = PlanOutcome::failed;
            bool unreachable = !host.startError.empty() || host.status == 255;
            row.verdict = unreachable ? "unreachable" : "error";
            row.reason = !host.startError.empty()  ? host.startError
                         : !host.sudoError.empty() ? host.sudoError
                                                   : withoutMorlMark(host.lastError);
            if (options_.json)
                writeOut(json::serialize(json::object{{"host", host.host}, {"error", row.reason}}) +
                         "\n");
        } else {
            const json::object& plan = found->second;
            // The remote plan ends with 2 when there is something to change and with 0 when there
            // is not.
            bool changes = host.status == 2;
            outcome = changes ? PlanOutcome::changes : PlanOutcome::none;
            row.verdict = changes ? "changes" : "no changes";
            row.colour = changes ? Colour::yellow : Colour::green;
            // In the order of planCountNames. A plan without counts leaves the zeros from above.
            if (const json::value* c = plan.if_contains("counts"); c && c->is_object())
                row.counts = {
                    countOf(c->get_object(), "create"), countOf(c->get_object(), "update"),
                    countOf(c->get_object(), "delete"), countOf(c->get_object(), "compare"),
                    countOf(c->get_object(), "trigger")};
            if (options_.json) {
                writeOut(json::serialize(withHost(host.host, plan)) + "\n");
            } else {
                const json::value* first = plan.if_contains("firstJob");
                if (first != nullptr && first->is_bool() && first->get_bool())
                    errLine(host, "morl: no state of " + std::string(planProject(plan)) +
                                      " on this machine: this is its first job");
                // One host's plan goes out in one piece, never split by another's.
                std::string text = planText(plan, colourWanted(STDOUT_FILENO));
                std::string out;
                // Puts the prefix before each line of the text: \"a\\nb\\n\" from web1 becomes
                // \"web1: a\\nweb1: b\\n\". The loop counts on the text ending with a line feed,
                // because the next line starts at end + 1.
                for (std::size_t start = 0; start < text.size();) {
                    std::size_t end = text.find('\n', start);
                    out += prefix(host) + text.substr(start, end - start + 1);
                    start = end + 1;
                }
                writeOut(out);
            }
        }
        outcomes_.push_back(outcome);
        // A plan that finds changes is a success, so it does not count towards --max-fail.
        if (outcome == PlanOutcome::failed || outcome == PlanOutcome::interrupted)
            ++failures_;
        rows_[host.host] = std::move(row);
    }

    // An interrupt outweighs a failure, and a failure outweighs changes: hosts ending with no
    // changes, changes and a failure give 1. Hosts that were left out do not count.
    int status(int signal) const {
        PlanOutcome worst = PlanOutcome::none;
        for (PlanOutcome outcome : outcomes_)
            worst = std::min(worst, outcome);
        switch (worst) {
        case PlanOutcome::interrupted:
            // A remote side can be interrupted without any signal here, in which case signal is 0
            // and SIGINT stands in for it.
            return ExitCodes::interrupted(signal != 0 ? signal : SIGINT);
        case PlanOutcome::failed:
            return 1;
        case PlanOutcome::changes:
            return 2;
        case PlanOutcome::none:
            return 0;
        }
        return 1;
    }

private:
    // The view points into plan and is good only as long as that is. A project that is missing or
    // no string gives an empty view.
    static std::string_view planProject(const json::object& plan) {
        const json::value* project = plan.if_contains("project");
        return project != nullptr && project->is_string() ? std::string_view(project->get_string())
                                                          : std::string_view();
    }

    const PlanOptions& options_;
    std::map<std::string, json::object> plans_;
    std::vector<PlanOutcome> outcomes_;
};

} // namespace

// Reads one host a line and stops at the first bad line, with an error that begins with name and
// line number. \"web1 # main\" gives web1. A host listed twice is returned twice.
Result<std::vector<std::string>> parseInventory(std::string_view text, const std::string& name) {
    std::vector<std::string> hosts;
    unsigned number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Raised for blank lines and comments too, so the number in an error matches the one an
        // editor shows, counted from 1.
        ++number;
        // A \"#\" starts a comment wherever it stands, even right after a name. Without one find
        // gives npos and the line stays whole.
        line = line.substr(0, line.find('#'));
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        // Trims both ends. The carriage return is among the blanks, so a file with Windows line
        // ends works too.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        std::string where = name + ":" + std::to_string(number) + ": ";
        if (line.find_first_of(" \t") != std::string_view::npos)
            return Error{where + "one host a line"};
        std::string host(line);
        if (Result<void> r = checkHost(host); !r)
            return Error{where + r.error().text};
        hosts.push_back(std::move(host));
    }
    return hosts;
}

Result<void> checkHost(const std::string& host) {
    if (host.empty())
        return Error{"an empty host"};
    // ssh could take a name with a leading dash for an option.
    if (host.front() == '-')
        return Error{"host " + host + ": a host must not start with \"-\""};
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there, fall
    // below 0x20 and be refused.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return Error{"host " + host + ": holds white space or a control character"};
    return {};
}

// Gives nullopt for a usable id and an error otherwise, so a result that tests true means the id
// was refused.
MaybeError checkBundleProjectID(const std::string& id) {
    std::string where = "project id " + id + ": ";
    // Has to come first, since front must not be called on an empty string.
    if (id.empty())
        return Error{"the project id must not be empty"};
    // This also rules out \".\" and \"..\", which name existing directories.
    if (id.front() == '.')
        return Error{where + "must not start with \".\" to name a directory of its own"};
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
        return Error{where + "must not hold \"/\" or a NUL to name a directory of its own"};
    if (id.size() > 200)
        return Error{where + "too long to name a directory of its own"};
    return std::nullopt;
}

// With -n sudo fails instead of asking for a password, which nobody could type: standard input
// carries the bundle.
std::vector<std::string> remoteCommand(std::vector<std::string> argv, bool become) {
    if (become)
        argv.insert(argv.begin(), {"sudo", "-n"});
    return argv;
}

// ssh hands the remote shell one line of text, so each argument is put in single quotes to arrive
// as one word and unexpanded. An empty argument becomes two quotes and is not lost.
std::string remoteCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote put in and the quoting opened again: it's becomes 'it'\\''s'.
        for (char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// Reads the detailed exit codes that runFleetApply always asks the remote side for. 255 needs a
// case of its own, as the default would take it for 128 and a signal. So 130 gives interrupted and
// 127 unreachable.
HostOutcome applyOutcome(int status, bool signalled) {
    if (signalled)
        return HostOutcome::interrupted;
    switch (status) {
    case 0:
        return HostOutcome::unchanged;
    case 2:
        return HostOutcome::changed;
    case 4:
        return HostOutcome::failed;
    case 6:
        return HostOutcome::failedChanged;
    case 1:
        return HostOutcome::rejected;
    case 3:
        return HostOutcome::busy;
    case 5:
    case 255: // ssh's own failure
        return HostOutcome::unreachable;
    default:
        // 128 and a signal: the remote side was interrupted; anything else (126, 127: the
        // shell there could not run morl) means the host cannot take the job.
        return status > 128 ? HostOutcome::interrupted : HostOutcome::unreachable;
    }
}

// Goes the other way from applyOutcome: an outcome becomes this client's own exit status, detailed
// or not as the user asked. An interrupt without a known signal counts as SIGINT.
int outcomeStatus(HostOutcome outcome, const ExitCodes& codes) {
    switch (outcome) {
    case HostOutcome::interrupted:
        return ExitCodes::interrupted(SIGINT);
    case HostOutcome::failedChanged:
        return codes.verdict(false, true);
    case HostOutcome::failed:
        return codes.verdict(false, false);
    case HostOutcome::rejected:
        return codes.input();
    case HostOutcome::unreachable:
        return codes.unreachable();
    case HostOutcome::busy:
        return codes.refused();
    case HostOutcome::changed:
        return codes.verdict(true, true);
    case HostOutcome::unchanged:
        return codes.verdict(true, false);
    }
    return codes.unreachable();
}

// Takes the smallest enumerator, so HostOutcome has to be declared from worst to best with
// unchanged last. An empty list gives unchanged.
HostOutcome worstOutcome(const std::vector<HostOutcome>& outcomes) {
    HostOutcome worst = HostOutcome::unchanged;
    for (HostOutcome outcome : outcomes)
        worst = std::min(worst, outcome);
    return worst;
}

// Prepares, runs all batches, prints the table and derives the status from the worst host. The
// lambda adds the size of each bundle to an otherwise equal remote command. prepared has to live
// until the end, as the host runs point into it.
int runFleetApply(const ApplyOptions& options, const FleetOptions& fleet) {
    ExitCodes codes{options.detailedExitCodes};
    std::optional<Prepared> prepared = prepare(options.project, fleet, "nothing was sent");
    if (!prepared)
        return codes.input();
    std::vector<HostRun> hosts = hostRuns(*prepared, fleet, [&](std::size_t size) {
        // JSON and detailed exit codes are requested whatever the user chose: ApplyHandler needs
        // the events, and applyOutcome needs the codes to tell changed from unchanged. The user's
        // own choices take effect only in this client.
        std::vector<std::string> remote = {"morl",          "apply",
                                           "--bundle",      "-",
                                           "--bundle-size", std::to_string(size),
                                           "--project",     prepared->project.id,
                                           "--json",        "--detailed-exitcodes"};
        if (options.quiet)
            remote.push_back("--quiet");
        if (options.waitSeconds > 0)
            remote.push_back("--wait=" + std::to_string(options.waitSeconds));
        // Keeps a document whose name begins with a dash from being read as an option.
        remote.push_back("--");
        remote.insert(remote.end(), prepared->documents.begin(), prepared->documents.end());
        return remote;
    });
    ApplyHandler handler(options, hosts.size());
    int signal = runBatches(hosts, *prepared, fleet, handler, applyCountNames.size(), options.json);
    printTable(applyCountNames, handler.rows(hosts), "VERDICT");
    HostOutcome worst = worstOutcome(handler.outcomes());
    // Here the actual signal is known, so it decides the status; outcomeStatus could only assume
    // SIGINT.
    if (worst == HostOutcome::interrupted && signal != 0)
        return ExitCodes::interrupted(signal);
    return outcomeStatus(worst, codes);
}

// Follows the same path as runFleetApply, but the remote command is a plan and the status comes
// from PlanHandler. A failure in the local checks returns 1, the same status as a failed host.
int runFleetPlan(const PlanOptions& options, const FleetOptions& fleet) {
    std::optional<Prepared> prepared = prepare(options.project, fleet, "nothing was sent");
    if (!prepared)
        return 1;
    std::vector<HostRun> hosts = hostRuns(*prepared, fleet, [&](std::size_t size) {
        std::vector<std::string> remote = {"morl",          "plan",
                                           "--bundle",      "-",
                                           "--bundle-size", std::to_string(size),
                                           "--project",     prepared->project.id,
                                           "--json",        "--"};
        remote.insert(remote.end(), prepared->documents.begin(), prepared->documents.end());
        return remote;
    });
    PlanHandler handler(options, hosts.size());
    int signal = runBatches(hosts, *prepared, fleet, handler, planCountNames.size(), options.json);
    printTable(planCountNames, handler.rows(hosts), "PLAN");
    return handler.status(signal);
}

} // namespace morl::client
