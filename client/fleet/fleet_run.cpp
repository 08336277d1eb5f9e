/*
 * Runs one ssh process per host in batches and turns what they send into calls on a FleetHandler.
 * runBatches splits the host indices into batches and gives them in turn to a single Runner, whose
 * count of interrupts and reason for not running hosts carry over between batches. Within a batch,
 * a loop takes interrupts, enforces limits, starts hosts and polls; HostEvents cuts the polled
 * bytes into lines for the handler. The HostRun records are shared by all of these and hold how
 * each host ended. Each host must reach the handler's ended or skipped, since the final table is
 * built from that.
 */
#include "fleet_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/json.hpp>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/interrupt.h"
#include "client/output.h"
#include "process/spawn.h"
#include "process/subprocess_set.h"

namespace morl::client {

namespace {

using process::Stream;
using Clock = HostRun::Clock;

// How long an ssh that was asked to end may take before it is killed.
constexpr auto killGrace = std::chrono::seconds(2);

// The largest unit that divides the size exactly is used, so nothing is rounded: 1048576 gives "1
// MiB", 1572864 gives "1536 KiB" and 1536 gives "1536 bytes".
std::string sizeText(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The ssh processes of one batch: their lines go to the handler, their ends too. Output beyond
// a host's limit is not taken; the run ends that host.
class HostEvents : public process::SubprocessEvents {
public:
    HostEvents(FleetHandler& handler, std::uint64_t maxOutput)
        : handler_(handler), maxOutput_(maxOutput) {}

    // Child numbers index runs_ directly. This must happen before the next poll, whose callbacks
    // look the host up by that number; the HostRun is not owned.
    void add(std::size_t child, HostRun* run) {
        if (runs_.size() <= child)
            runs_.resize(child + 1);
        runs_[child] = run;
    }
    HostRun& run(std::size_t child) const { return *runs_.at(child); }

    // Whether child's host sent more than its limit.
    bool overLimit(std::size_t child) const { return run(child).outputBytes > maxOutput_; }

    void output(std::size_t child, Stream stream, std::string_view bytes) override {
        HostRun& host = run(child);
        // Both streams count towards one limit, and the chunk that crosses it is dropped whole.
        // With a limit of 100 and 90 bytes taken, a chunk of 20 sets the count to 110 and yields
        // no line; runBatch then sees overLimit and stops the host.
        if (host.outputBytes > maxOutput_)
            return;
        host.outputBytes += bytes.size();
        if (host.outputBytes > maxOutput_)
            return;
        if (stream == Stream::out)
            host.out.take(bytes, [&](std::string_view line) { handler_.outLine(host, line); });
        else
            host.err.take(bytes, [&](std::string_view line) { errLine(host, line); });
    }

    void closed(std::size_t child, Stream stream) override {
        HostRun& host = run(child);
        if (stream == Stream::out)
            host.out.finish([&](std::string_view line) { handler_.outLine(host, line); });
        else
            host.err.finish([&](std::string_view line) { errLine(host, line); });
    }

    void exited(std::size_t child, process::ExitStatus status) override {
        HostRun& host = run(child);
        // The record is filled in before the handler is told, because ended judges the host from
        // these fields.
        host.ended = Clock::now();
        host.signalled = status.signalled;
        host.status = status.status;
        handler_.ended(host);
    }

private:
    void errLine(HostRun& host, std::string_view line) {
        // ssh ends its own messages with a carriage return too.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Blank lines leave firstError empty, so it ends up with the first line that has text. The
        // sudo and last errors are overwritten instead and keep the latest line.
        if (host.firstError.empty())
            host.firstError.assign(line);
        if (line.starts_with("sudo: "))
            host.sudoError.assign(line);
        host.lastError.assign(line);
        host.ssh.note(line);
        handler_.errLine(host, line);
    }

    FleetHandler& handler_;
    std::uint64_t maxOutput_;
    std::vector<HostRun*> runs_; // by child
};

// Expects a non-blocking descriptor: the loop ends when read finds nothing more, and a blocking
// one would hang the run here.
void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Runs the batches of one fleet run: what holds from one batch to the next (interrupts seen,
// failures beyond --max-fail) lives here.
class Runner {
public:
    Runner(const Batching& batching, FleetHandler& handler, int wake, std::size_t total,
           std::size_t countColumns, bool json)
        : batching_(batching), handler_(handler), wake_(wake), total_(total),
          countColumns_(countColumns), json_(json) {}

    // A host that cannot be started is reported to the handler and is no error here; only a failed
    // poll is.
    Result<void> runBatch(const std::vector<HostRun*>& hosts);

private:
    // Whether no further host starts, after too many failures; sets the not-run reason.
    bool failedTooOften() {
        // The reason is composed once and then kept, so hosts skipped later all show the same
        // numbers and no later batch starts a host. Failures are measured against the hosts of the
        // whole run, not of the batch.
        if (notRunReason_.empty() && batching_.maxFail &&
            failuresExceed(*batching_.maxFail, handler_.failures(), total_))
            notRunReason_ = "not run: " + std::to_string(handler_.failures()) + " of " +
                            std::to_string(total_) + " hosts failed, more than --max-fail " +
                            batching_.maxFailText;
        return !notRunReason_.empty();
    }

    // Asks child's ssh to end, and kills it when it takes too long.
    void stop(process::SubprocessSet& children, std::size_t child, HostRun& host, HostRun::Stop why,
              std::string text) {
        // The first reason wins. Without this check, the repeated calls from runBatch would put
        // off the kill each time and replace the text.
        if (host.stop != HostRun::Stop::none)
            return;
        host.stop = why;
        host.stopText = std::move(text);
        children.signal(child, SIGTERM);
        killAt_[child] = Clock::now() + killGrace;
    }

    // Takes the interrupts that arrived; true once the run stops waiting for its hosts.
    bool takeInterrupts(process::SubprocessSet& children, HostEvents& events,
                        const std::vector<std::size_t>& started);

    // Milliseconds until the next time limit or kill, or -1 for none.
    int nextWake(const process::SubprocessSet& children, const HostEvents& events,
                 const std::vector<std::size_t>& started) const;

    const Batching& batching_;
    FleetHandler& handler_;
    int wake_;
    // Hosts of the whole run, over all batches.
    std::size_t total_;
    std::size_t countColumns_;
    bool json_;
    // Once above zero, no host starts in this batch or any later one.
    int interruptsSeen_ = 0;
    std::string notRunReason_;
    std::map<std::size_t, Clock::time_point> killAt_; // by child of the current batch
};

bool Runner::takeInterrupts(process::SubprocessSet& children, HostEvents& events,
                            const std::vector<std::size_t>& started) {
    // The count is compared with what was already handled, so several interrupts may arrive
    // between two calls. If the first two come together, both steps below run in the same call:
    // hosts are asked to end and then killed at once.
    int count = interruptCount();
    if (count <= interruptsSeen_)
        return false;
    bool first = interruptsSeen_ == 0;
    interruptsSeen_ = count;
    if (first) {
        std::string waiting;
        for (std::size_t child : started) {
            if (!children.running(child))
                continue;
            HostRun& host = events.run(child);
            // A host already being stopped keeps its reason, and one that has answered is left to
            // finish; neither is named in the message.
            if (host.stop != HostRun::Stop::none || host.answered)
                continue;
            if (handler_.waitsAfterInterrupt(host))
                waiting += (waiting.empty() ? "" : ", ") + host.host;
            else
                stop(children, child, host, HostRun::Stop::interrupted, "interrupted");
        }
        say("interrupted: no further host starts" +
            (waiting.empty() ? std::string()
                             : "; waiting for the runs under way on " + waiting +
                                   " to end (interrupt again to stop waiting)"));
    }
    if (count < 2)
        return false;
    // Stop waiting: what is known now is the table.
    for (std::size_t child : started) {
        if (!children.running(child))
            continue;
        HostRun& host = events.run(child);
        // Set directly rather than through stop, which would send SIGTERM and grant a grace
        // period. A reason given earlier, such as a timeout, stays.
        if (host.stop == HostRun::Stop::none) {
            host.stop = HostRun::Stop::interrupted;
            host.stopText = "interrupted";
        }
        children.signal(child, SIGKILL);
    }
    return true;
}

int Runner::nextWake(const process::SubprocessSet& children, const HostEvents& events,
                     const std::vector<std::size_t>& started) const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point at) {
        if (!next || at < *next)
            next = at;
    };
    for (std::size_t child : started) {
        if (!children.running(child))
            continue;
        const HostRun& host = events.run(child);
        // A host asked to end waits only for its kill time; its time limit has done its work and,
        // being past, would make every poll return at once.
        if (auto kill = killAt_.find(child); kill != killAt_.end())
            consider(kill->second);
        else if (batching_.timeoutSeconds > 0)
            consider(host.started + std::chrono::seconds(batching_.timeoutSeconds));
    }
    if (!next)
        return -1;
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on zero timeouts. A time
    // already past gives 0, and the cap of one hour keeps the value within an int; waking early is
    // harmless, as the loop works the time out again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

Result<void> Runner::runBatch(const std::vector<HostRun*>& hosts) {
    const std::vector<std::string> environment = process::currentEnvironment();
    process::SubprocessSet children;
    HostEvents events(handler_, batching_.maxHostOutput);
    std::vector<std::size_t> started;
    // Each batch has its own SubprocessSet, so kill times kept under the previous batch's child
    // numbers must not carry over.
    killAt_.clear();
    std::size_t next = 0;
    bool abandoned = false;
    for (;;) {
        // Taken before any start, so an interrupt that arrived between batches keeps this batch
        // from starting a host.
        if (takeInterrupts(children, events, started)) {
            abandoned = true;
            break;
        }
        Clock::time_point now = Clock::now();
        for (std::size_t child : started) {
            if (!children.running(child))
                continue;
            HostRun& host = events.run(child);
            // Checked before the time limit: a host past both is reported as over its output
            // limit.
            if (events.overLimit(child))
                stop(children, child, host, HostRun::Stop::overLimit,
                     "more than " + sizeText(batching_.maxHostOutput) +
                         " of output (--max-host-output)");
            else if (batching_.timeoutSeconds > 0 &&
                     now >= host.started + std::chrono::seconds(batching_.timeoutSeconds))
                stop(children, child, host, HostRun::Stop::timedOut,
                     "timed out after " + std::to_string(batching_.timeoutSeconds) + " s");
            // The kill time moves to the far end of the clock after SIGKILL, so the signal goes
            // out once and nextWake does not return 0 until the process is gone.
            if (auto kill = killAt_.find(child); kill != killAt_.end() && kill->second <= now) {
                children.signal(child, SIGKILL);
                kill->second = Clock::time_point::max();
            }
        }
        // The conditions are tested again before each start, so a failure reported inside this
        // loop can hold back the next host. The parallel limit must be at least 1, or nothing
        // starts and the loop below ends.
        while (interruptsSeen_ == 0 && !failedTooOften() && next < hosts.size() &&
               children.runningCount() < static_cast<std::size_t>(batching_.parallel)) {
            HostRun& run = *hosts[next++];
            // Set even if the start then fails, which tells such a host from one whose turn never
            // came.
            run.begun = true;
            run.started = Clock::now();
            run.out = LineCutter(batching_.maxOutLine);
            // Its own process group: a terminal's Ctrl-C reaches this client alone, which
            // decides what each host's ssh gets.
            Result<std::size_t> child = children.start(run.argv, environment, *run.bundle, true);
            // The failed host takes no slot: it is reported at once and the next one is tried.
            if (!child) {
                run.startError =
                    "cannot start " + run.argv.front() + ": " + errnoMessage(child.error().errnum);
                run.ended = Clock::now();
                handler_.ended(run);
                continue;
            }
            events.add(child.value(), &run);
            started.push_back(child.value());
        }
        // The start loop has just run, so nothing running means that no host is left or that none
        // may start any more.
        if (children.runningCount() == 0)
            break;
        if (Result<void> polled = children.poll(events, wake_, nextWake(children, events, started));
            !polled)
            return polled.error();
        // Emptied before the top of the loop reads the interrupt count; in the other order, the
        // wake-up of an interrupt arriving between the two could be swallowed.
        drain(wake_);
    }
    // The loop was left without another poll, so exited will not come for the hosts just killed;
    // they are reported here with the stop reason takeInterrupts gave them.
    if (abandoned)
        for (std::size_t child : started)
            if (children.running(child)) {
                HostRun& host = events.run(child);
                host.ended = Clock::now();
                handler_.ended(host);
            }
    // Hosts never started are reported as such.
    for (; next < hosts.size(); ++next) {
        HostRun& host = *hosts[next];
        // After an interrupt the remaining hosts go to ended with begun unset, even if too many
        // had failed as well.
        if (interruptsSeen_ == 0 && failedTooOften()) {
            host.notRun = true;
            host.notRunReason = notRunReason_;
            handler_.skipped(host, countColumns_, json_);
        } else {
            handler_.ended(host);
        }
    }
    return {};
}

} // namespace

// Called for each line of standard error; findings add up and are not cleared. The helper returns
// the text between lead and the first tail after it, or nothing if either is absent: "Host key for
// web1 has changed and ..." gives "web1".
void SshDiagnosis::note(std::string_view line) {
    auto between = [&](std::string_view lead, std::string_view tail) -> std::optional<std::string> {
        std::size_t at = line.find(lead);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::string_view rest = line.substr(at + lead.size());
        std::size_t end = rest.find(tail);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(rest.substr(0, end));
    };
    if (line.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos)
        keyChanged = true;
    if (std::optional<std::string> host = between("Host key for ", " has changed")) {
        keyChanged = true;
        keyHost = *host;
    }
    if (std::optional<std::string> host = between(" host key is known for ", " and ")) {
        keyUnknown = true;
        keyHost = *host;
    }
    // The colon before the line number ends the path: "Offending RSA key in
    // /root/.ssh/known_hosts:12" gives "/root/.ssh/known_hosts".
    if (std::optional<std::string> file = between(" key in ", ":");
        file && line.starts_with("Offending "))
        knownHostsFile = *file;
    if (line.starts_with("Host key verification failed."))
        keyRefused = true;
    if (line.find("Connection timed out") != std::string_view::npos ||
        line.starts_with("Timeout, server "))
        timedOut = true;
}

void FleetHandler::errLine(HostRun& host, std::string_view line) {
    writeAll(STDERR_FILENO, prefix(host) + shownText(line) + "\n");
}

void FleetHandler::skipped(HostRun& host, std::size_t countColumns, bool json) {
    if (json)
        writeOut(boost::json::serialize(boost::json::object{
                     {"host", host.host}, {"type", "not run"}, {"message", host.notRunReason}}) +
                 "\n");
    // The counts are zeros, one per column, so the row has the same width as those of hosts that
    // ran.
    rows_[host.host] =
        Row{host.host, "not run",        Colour::yellow, std::vector<std::uint64_t>(countColumns),
            0,         host.notRunReason};
}

// Rows come in the order of hosts, not of finishing. A host without a row makes at throw, so call
// this only after each one was ended or skipped.
std::vector<Row> FleetHandler::rows(const std::vector<HostRun>& hosts) const {
    std::vector<Row> out;
    for (const HostRun& host : hosts)
        out.push_back(rows_.at(host.host));
    return out;
}

Result<int> runBatches(std::vector<HostRun>& hosts, const Batching& batching, FleetHandler& handler,
                       std::size_t countColumns, bool json) {
    // The run decides what an interrupt does; the poll wakes for each one.
    installInterruptHandlers();
    enterPhase(JobPhase::fleet);
    Result<int> wake = interruptWakeup();
    if (!wake)
        return wake.error();
    // A host whose ssh has gone must not end the whole run when its bundle is written.
    ::signal(SIGPIPE, SIG_IGN);
    // Indices are batched, not the records, so that the handler works on the caller's own
    // HostRuns. The runner holds pointers to them, and hosts must not be resized during the run.
    std::vector<std::size_t> order(hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    Runner runner(batching, handler, wake.value(), hosts.size(), countColumns, json);
    // Batches left after an interrupt or too many failures still go through runBatch, which starts
    // nothing but reports their hosts.
    for (const std::vector<std::size_t>& batch : hostBatches(order, batching.serial)) {
        std::vector<HostRun*> runs;
        for (std::size_t i : batch)
            runs.push_back(&hosts[i]);
        if (Result<void> ran = runner.runBatch(runs); !ran)
            return ran.error();
    }
    // Failed hosts do not turn this into an error; the caller learns of them from the handler.
    return interruptSignal();
}

} // namespace morl::client
