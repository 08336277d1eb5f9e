// Fleet-wide looks and commands: morl status, morl state list and morl abort on every host of
// an inventory, over ssh as apply goes, ending with the same table.
#include <algorithm>
#include <functional>

#include <boost/json.hpp>

#include "client/json_fields.h"
#include "client/output.h"
#include "client/status.h"
#include "client/text.h"
#include "fleet.h"
#include "fleet_output.h"
#include "fleet_run.h"
#include "inventory.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// What one host answered, as its row, its lines and its event show it.
struct HostAnswer {
    std::string verdict;
    Colour colour = Colour::green;
    std::vector<std::uint64_t> counts;
    std::string reason;
    int status = 0;                 // the host's part of the exit status
    std::vector<std::string> lines; // for the terminal, after the host's prefix
    json::object event;             // for --json, with the host added
};

// Judges a host that ended by itself: its exit status and the lines of its standard output.
using Judge = std::function<HostAnswer(const HostRun& host, const std::vector<std::string>& out)>;

// The answer of a host whose command failed there: its own words.
HostAnswer failedAnswer(const HostRun& host, const char* verdict, int status) {
    // The event stays empty, which makes ended() write an object with "error" for this host.
    // status is the host's part of the fleet's exit status, while the text names the status the
    // command itself ended with.
    HostAnswer answer;
    answer.verdict = verdict;
    answer.colour = Colour::red;
    answer.status = status;
    answer.reason = withoutMorlMark(host.lastError);
    if (answer.reason.empty())
        answer.reason = "morl ended with status " + std::to_string(host.status) + " there";
    return answer;
}

// Holds back a host's output until that host ends: outLine() collects lines, ended() passes them
// to the judge, prints the answer and leaves a row for the table. The judge is not asked about a
// host whose ending sshEnding() recognises.
class CommandHandler : public FleetHandler {
public:
    CommandHandler(std::size_t hosts, std::size_t countColumns, bool json, Judge judge)
        : FleetHandler(hosts > 1), countColumns_(countColumns), json_(json),
          judge_(std::move(judge)) {}

    void outLine(HostRun& host, std::string_view line) override {
        std::vector<std::string>& lines = out_[host.host];
        // Lines after the first maxLines are dropped without a word, which bounds how many are
        // kept for a host.
        if (lines.size() < maxLines)
            lines.emplace_back(line);
    }

    void ended(HostRun& host) override {
        HostAnswer answer;
        // These commands have no verdict event, so sshEnding() is always told that the host has
        // not answered.
        if (std::optional<SshEnding> ending = sshEnding(host, false)) {
            answer.verdict = ending->verdict;
            answer.colour = Colour::yellow;
            answer.reason = ending->reason;
            bool interrupted = ending->outcome == HostOutcome::interrupted;
            // Nothing runs there that an interrupt could leave half done.
            if (host.begun && host.stop != HostRun::Stop::none &&
                host.stop != HostRun::Stop::overLimit)
                answer.reason = host.stopText;
            // 130 is 128 + 2, the usual status after SIGINT; 4 is also what the judges give for an
            // unreachable host.
            answer.status = interrupted ? 130 : 4;
        } else {
            answer = judge_(host, out_[host.host]);
        }
        if (answer.status != 0)
            addBecomeHint(host, answer.reason);
        // Gives the row exactly one count per column: a failed state list has none and gets a 0,
        // and a status, with no count columns, ends up with an empty list.
        answer.counts.resize(countColumns_);
        if (json_) {
            // A failing answer with an event of its own keeps it: an unreadable state list has
            // status 1 and still shows its projects. One without an event becomes "host" and
            // "error".
            json::object event =
                answer.status == 0 || !answer.event.empty()
                    ? withHost(host.host, answer.event)
                    : json::object{{"host", host.host}, {"error", jsonText(answer.reason)}};
            writeOut(json::serialize(event) + "\n");
        } else {
            std::string text;
            for (const std::string& line : answer.lines)
                text += prefix(host) + shownText(line) + "\n";
            writeOut(text);
        }
        // The highest number wins over the fleet: hosts with 0, 1 and 4 give 4, and an interrupted
        // host's 130 stays above those.
        status_ = std::max(status_, answer.status);
        if (answer.status != 0)
            ++failures_;
        rows_[host.host] = Row{host.host,     answer.verdict, answer.colour,
                               answer.counts, host.seconds(), answer.reason};
    }

    int status() const { return status_; }

private:
    static constexpr std::size_t maxLines = 1000;

    std::size_t countColumns_;
    bool json_;
    Judge judge_;
    std::map<std::string, std::vector<std::string>> out_;
    int status_ = 0;
};

// The first line of out as a JSON value checked like an event, or an error.
Result<json::value> answerOf(const std::vector<std::string>& out) {
    // Tested first because front() needs a line; lines after the first are not looked at.
    if (out.empty())
        return Error{"no answer"};
    json::error_code ec;
    json::value value = json::parse(out.front(), ec);
    if (ec)
        return Error{"an answer that is not JSON"};
    // checkEvent() takes an object with a type, while the answer may be an array, as for the state
    // list, so a copy of it is wrapped for the check and the value itself returned.
    json::object wrapper{{"type", "answer"}, {"answer", value}};
    if (Result<void> checked = checkEvent(wrapper); !checked)
        return checked.error();
    return value;
}

HostAnswer statusAnswer(const HostRun& host, const std::vector<std::string>& out) {
    if (host.status != 0)
        return failedAnswer(host, "unreachable", 4);
    Result<json::value> value = answerOf(out);
    if (!value || !value.value().is_object())
        return failedAnswer(host, "rejected", 4);
    const json::object& object = value.value().get_object();
    DaemonStatus status;
    status.state = textOf(object, "state");
    status.project = textOf(object, "project");
    status.since = textOf(object, "since");
    status.action = textOf(object, "action");
    // Keys that are absent leave their fields as DaemonStatus starts them, instead of setting them
    // to a number the host did not send.
    for (auto [key, field] :
         {std::pair{"chunks", &status.chunks}, {"bytes", &status.bytes}, {"done", &status.done}})
        if (object.contains(key))
            *field = countOf(object, key);
    HostAnswer answer;
    if (!status.idle() && status.state != "collecting" && status.state != "running")
        return failedAnswer(host, "rejected", 4);
    answer.verdict = status.state;
    answer.colour = status.idle() ? Colour::green : Colour::yellow;
    std::string text = statusText(status);
    // Keeps what follows the first ": " of statusText()'s line, so "a: b: c" gives "b: c".
    // statusText() must put one there.
    answer.reason = text.substr(text.find(": ") + 2);
    answer.event = object;
    return answer;
}

HostAnswer stateListAnswer(const HostRun& host, const std::vector<std::string>& out) {
    // Status 1 may still come with a list, which is then shown as unreadable. For the other
    // failures the output is not read: 255, which ssh uses for its own errors, gives 4, and the
    // rest give 1.
    if (host.status != 0 && host.status != 1)
        return failedAnswer(host, "error", host.status == 255 ? 4 : 1);
    Result<json::value> value = answerOf(out);
    if (!value || !value.value().is_array())
        return failedAnswer(host, "error", 1);
    HostAnswer answer;
    answer.verdict = host.status == 0 ? "listed" : "unreadable";
    answer.colour = host.status == 0 ? Colour::green : Colour::red;
    answer.status = host.status;
    std::string ids;
    for (const json::value& item : value.value().get_array()) {
        // One item of the wrong kind rejects the whole answer: the lines gathered so far go away
        // with it.
        if (!item.is_object())
            return failedAnswer(host, "error", 1);
        const json::object& project = item.get_object();
        std::string id(textOf(project, "project"));
        // A missing or non-numeric count shows as "?", which keeps it apart from a real 0.
        std::string documents = project.contains("documents") && project.at("documents").is_number()
                                    ? std::to_string(countOf(project, "documents"))
                                    : "?";
        answer.lines.push_back(id + ": " + documents + " documents, saved " +
                               std::string(textOf(project, "saved")));
        ids += (ids.empty() ? "" : ", ") + id;
    }
    answer.counts = {value.value().get_array().size()};
    answer.reason = host.status == 0 ? ids : withoutMorlMark(host.firstError);
    answer.event = {{"projects", value.value()}};
    return answer;
}

HostAnswer abortAnswer(const HostRun& host, const std::vector<std::string>& out) {
    switch (host.status) {
    case 0: {
        HostAnswer answer;
        answer.verdict = "aborted";
        answer.reason = out.empty() ? "aborted" : out.front();
        answer.event = {{"ok", true}, {"message", jsonText(answer.reason)}};
        return answer;
    }
    case 1: {
        // status stays 1, so a host without a job still counts as a failure though it is shown in
        // yellow.
        HostAnswer answer = failedAnswer(host, "no job", 1);
        answer.colour = Colour::yellow;
        answer.event = {{"ok", false}, {"message", jsonText(answer.reason)}};
        return answer;
    }
    case 3:
        return failedAnswer(host, "refused", 3);
    case 4:
        return failedAnswer(host, "unreachable", 4);
    default:
        // max() keeps the result above 0 even for a negative status, so a failure never looks like
        // success.
        return failedAnswer(host, "error", std::max(host.status, 1));
    }
}

// Runs remote on every host of the fleet: the table, the warnings, the file of failed hosts.
int runOnFleet(const FleetOptions& fleet, const std::vector<std::string>& remote,
               const std::vector<std::string>& countNames, const char* verdictHeader, bool json,
               Judge judge) {
    // Problems with the options end here with 2, before a host is contacted; a run that fails as a
    // whole gives 4.
    Result<std::vector<InventoryHost>> taken = fleetHosts(fleet);
    if (!taken) {
        say(taken.error().text);
        return 2;
    }
    Result<Batching> batching = fleetBatching(fleet);
    if (!batching) {
        say(batching.error().text);
        return 2;
    }
    // Static, because the runs keep its address; the remote command finds an empty standard input.
    static const std::string noInput;
    std::vector<HostRun> hosts;
    for (const InventoryHost& host : taken.value())
        hosts.push_back(hostRun(fleet, host, remote, &noInput));
    CommandHandler handler(hosts.size(), countNames.size(), json, std::move(judge));
    Result<int> signal = runBatches(hosts, batching.value(), handler, countNames.size(), json);
    if (!signal) {
        say(signal.error().text);
        return 4;
    }
    printTable(countNames, handler.rows(hosts), verdictHeader);
    warnChangedKeys(hosts);
    // A signal caught here goes before whatever the hosts answered.
    return signal.value() != 0 ? ExitCodes::interrupted(signal.value()) : handler.status();
}

} // namespace

int runFleetStatus(const StatusOptions& options, const FleetOptions& fleet) {
    return runOnFleet(fleet, {"morl", "status", "--json"}, {}, "STATE", options.json, statusAnswer);
}

int runFleetStateList(const StateOptions& options, const FleetOptions& fleet) {
    return runOnFleet(fleet, {"morl", "state", "list", "--json"}, {"PROJECTS"}, "STATE",
                      options.json, stateListAnswer);
}

int runFleetAbort(const AbortOptions& options, const FleetOptions& fleet) {
    std::vector<std::string> remote = {"morl", "abort"};
    if (options.waitSeconds > 0)
        remote.push_back("--wait=" + std::to_string(options.waitSeconds));
    // The project follows "--", so a name starting with a dash is not read as an option.
    remote.insert(remote.end(), {"--", options.project});
    return runOnFleet(fleet, remote, {}, "VERDICT", false, abortAnswer);
}

} // namespace morl::client
