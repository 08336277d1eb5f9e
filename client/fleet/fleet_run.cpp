#include "fleet_run.h"

#include <signal.h>
#include <unistd.h>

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

// Hands on every whole line of an output as it arrives, and at its end the last line without
// a line feed.
template <class OnLine>
void takeBytes(std::string& pending, std::string_view bytes, OnLine onLine) {
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        onLine(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
}

template <class OnLine> void takeEnd(std::string& pending, OnLine onLine) {
    if (!pending.empty())
        onLine(std::string_view(pending));
    pending.clear();
}

// The ssh processes of one batch: their lines go to the handler, their ends too.
class HostEvents : public process::SubprocessEvents {
public:
    explicit HostEvents(FleetHandler& handler) : handler_(handler) {}

    void add(std::size_t child, HostRun* run) {
        if (runs_.size() <= child)
            runs_.resize(child + 1);
        runs_[child] = run;
    }
    HostRun& run(std::size_t child) const { return *runs_.at(child); }

    void output(std::size_t child, Stream stream, std::string_view bytes) override {
        HostRun& host = run(child);
        if (stream == Stream::out)
            takeBytes(host.outPending, bytes, [&](std::string_view line) { outLine(host, line); });
        else
            takeBytes(host.errPending, bytes, [&](std::string_view line) { errLine(host, line); });
    }

    void closed(std::size_t child, Stream stream) override {
        HostRun& host = run(child);
        if (stream == Stream::out)
            takeEnd(host.outPending, [&](std::string_view line) { outLine(host, line); });
        else
            takeEnd(host.errPending, [&](std::string_view line) { errLine(host, line); });
    }

    void exited(std::size_t child, process::ExitStatus status) override {
        HostRun& host = run(child);
        host.ended = HostRun::Clock::now();
        host.signalled = status.signalled;
        host.status = status.status;
        handler_.ended(host);
    }

private:
    void outLine(HostRun& host, std::string_view line) { handler_.outLine(host, line); }

    void errLine(HostRun& host, std::string_view line) {
        // ssh ends its own messages with a carriage return too.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (host.firstError.empty())
            host.firstError.assign(line);
        if (line.starts_with("sudo: "))
            host.sudoError.assign(line);
        host.lastError.assign(line);
        handler_.errLine(host, line);
    }

    FleetHandler& handler_;
    std::vector<HostRun*> runs_; // by child
};

void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Runs ssh for every host of a batch, at most parallel at once, in the order given.
Result<int> runOnHosts(const std::vector<HostRun*>& hosts, int parallel, int wake,
                       FleetHandler& handler) {
    const std::vector<std::string> environment = process::currentEnvironment();
    process::SubprocessSet children;
    HostEvents events(handler);
    std::vector<std::size_t> started;
    std::size_t next = 0;
    int signalsSeen = 0;
    for (;;) {
        if (interruptCount() > signalsSeen) {
            signalsSeen = interruptCount();
            for (std::size_t child : started)
                if (children.running(child)) {
                    children.signal(child, signalsSeen == 1 ? SIGTERM : SIGKILL);
                    events.run(child).stopped = true;
                }
        }
        while (signalsSeen == 0 && next < hosts.size() &&
               children.runningCount() < static_cast<std::size_t>(parallel)) {
            HostRun& run = *hosts[next++];
            run.begun = true;
            run.started = HostRun::Clock::now();
            Result<std::size_t> child = children.start(run.argv, environment, *run.bundle);
            if (!child) {
                run.startError =
                    "cannot start " + run.argv.front() + ": " + errnoMessage(child.error().errnum);
                run.ended = HostRun::Clock::now();
                handler.ended(run);
                continue;
            }
            events.add(child.value(), &run);
            started.push_back(child.value());
        }
        if (children.runningCount() == 0)
            break;
        if (Result<void> polled = children.poll(events, wake); !polled)
            return polled.error();
        drain(wake);
    }
    // Hosts never started are reported as such.
    for (; next < hosts.size(); ++next)
        handler.ended(*hosts[next]);
    return interruptSignal();
}

} // namespace

void FleetHandler::errLine(HostRun& host, std::string_view line) {
    writeAll(STDERR_FILENO, prefix(host) + std::string(line) + "\n");
}

void FleetHandler::skipped(HostRun& host, std::size_t countColumns, bool json) {
    if (json)
        writeOut(boost::json::serialize(boost::json::object{
                     {"host", host.host}, {"type", "not run"}, {"message", host.notRunReason}}) +
                 "\n");
    rows_[host.host] =
        Row{host.host, "not run",        Colour::yellow, std::vector<std::uint64_t>(countColumns),
            0,         host.notRunReason};
}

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
    std::vector<std::size_t> order(hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    int signal = 0;
    std::string stopped;
    for (const std::vector<std::size_t>& batch : hostBatches(order, batching.serial)) {
        std::vector<HostRun*> runs;
        for (std::size_t i : batch)
            runs.push_back(&hosts[i]);
        if (!stopped.empty()) {
            for (HostRun* run : runs) {
                run->notRun = true;
                run->notRunReason = stopped;
                handler.skipped(*run, countColumns, json);
            }
            continue;
        }
        Result<int> ran = runOnHosts(runs, batching.parallel, wake.value(), handler);
        if (!ran)
            return ran.error();
        signal = ran.value();
        if (batching.maxFail && failuresExceed(*batching.maxFail, handler.failures(), hosts.size()))
            stopped = "not run: " + std::to_string(handler.failures()) + " of " +
                      std::to_string(hosts.size()) + " hosts failed, more than --max-fail " +
                      batching.maxFailText;
    }
    return signal;
}

} // namespace morl::client
