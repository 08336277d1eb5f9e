// The client's side of a fleet check: the remote side's check events, and one row per host.
#include <csignal>

#include <boost/json.hpp>

#include "client/check.h"
#include "client/events.h"
#include "client/interrupt.h"
#include "client/json_fields.h"
#include "client/output.h"
#include "client/summary.h"
#include "client/text.h"
#include "fleet_output.h"

namespace morl::client {

namespace json = boost::json;

// The order is that of the counts in ended(), which puts drifted, create, update, remove and
// inSync into the row.
const std::vector<std::string> checkCountNames = {"DRIFTED", "CREATE", "UPDATE", "DELETE",
                                                  "IN SYNC"};

namespace {

// The exit statuses of a check from worst to best, interrupted first.
int rank(int status) {
    // A status not named here ranks 0, as an interruption does, so ended() must turn unknown
    // statuses into failed before it stores them.
    switch (status) {
    case checkStatus::failed:
        return 1;
    case checkStatus::unreachable:
        return 2;
    case checkStatus::busy:
        return 3;
    case checkStatus::differences:
        return 4;
    case checkStatus::inSync:
        return 5;
    default:
        return 0;
    }
}

// The exit status of a host that could not answer for itself.
int endingStatus(HostOutcome outcome) {
    switch (outcome) {
    case HostOutcome::interrupted:
        return ExitCodes::interrupted(SIGINT);
    case HostOutcome::hostKeyChanged:
    case HostOutcome::unreachable:
        return checkStatus::unreachable;
    case HostOutcome::busy:
        return checkStatus::busy;
    default:
        return checkStatus::failed;
    }
}

} // namespace

CheckHandler::CheckHandler(const CheckOptions& options, std::size_t hosts, Masker mask)
    : FleetHandler(hosts > 1, std::move(mask)), options_(options) {}

// A verdict event is kept for ended(), which builds the host's row from it; a summary is dropped
// and other events go straight to the output. Masking comes first, so the stored verdict is masked
// too.
void CheckHandler::outLine(HostRun& host, std::string_view line) {
    json::error_code ec;
    json::value value = json::parse(line, ec);
    // A line that is no event, such as plain text, is passed on even with quiet.
    if (ec || !value.is_object() || !value.get_object().contains("type")) {
        if (options_.json)
            writeOut(json::serialize(json::object{
                         {"host", host.host}, {"type", "line"}, {"text", jsonText(mask_(line))}}) +
                     "\n");
        else
            writeOut(prefix(host) + shownText(mask_(line)) + "\n");
        return;
    }
    json::object event = maskedJson(value, mask_).get_object();
    std::string_view type = textOf(event, "type");
    if (type == "summary")
        return; // the fleet's summary has every host's row
    if (type == "verdict") {
        host.answered = true;
        // Copied, not moved: type is a view into event, and event is still written below.
        verdicts_[host.host] = event;
    }
    if (options_.json) {
        if (!options_.quiet || type == "verdict")
            writeOut(json::serialize(withHost(host.host, event)) + "\n");
        return;
    }
    std::optional<CheckLineKind> kind = checkEventKind(type, textOf(event, "reason"));
    if (!kind || kind == CheckLineKind::inSync || options_.quiet)
        return;
    std::string text = checkLine(*kind, textOf(event, "id"));
    // The last character of checkLine()'s text is cut off before shownText() and a newline put
    // after it, so that text must not be empty.
    std::string out = prefix(host) + shownText(text.substr(0, text.size() - 1)) + "\n";
    if (const json::value* lines = event.if_contains("lines"); lines && lines->is_array())
        for (const json::value& l : lines->get_array())
            if (l.is_string())
                out += prefix(host) + "    " + shownText(l.get_string()) + "\n";
    writeOut(out);
}

// Judges in a fixed order: an ending sshEnding() recognises, then a signal, then a missing
// verdict; the exit status and the stored verdict count after these. One status and one row are
// left per host for status() and the table.
void CheckHandler::ended(HostRun& host) {
    Row row{host.host, "", Colour::yellow, {0, 0, 0, 0, 0}, host.seconds(), ""};
    auto found = verdicts_.find(host.host);
    bool answered = found != verdicts_.end();
    int status = checkStatus::failed;
    if (std::optional<SshEnding> ending = sshEnding(host, answered)) {
        status = endingStatus(ending->outcome);
        row.verdict = ending->verdict;
        row.reason = ending->reason;
        row.verdictClass = classOf(ending->outcome, host);
    } else if (host.signalled || (host.status >= 128 && host.status != 255)) {
        // A shell reports a command ended by a signal as 128 plus its number, 143 for SIGTERM
        // (15); 255 is excluded because ssh uses it for its own errors. Any such signal is
        // recorded as SIGINT.
        status = ExitCodes::interrupted(SIGINT);
        row.verdict = "interrupted";
        row.verdictClass = VerdictClass::interrupted;
        row.reason = withoutMorlMark(host.lastError);
        if (row.reason.empty())
            row.reason = "interrupted there";
    } else if (!answered) {
        row.verdict = "error";
        row.verdictClass = VerdictClass::failed;
        row.reason = !host.sudoError.empty() ? host.sudoError : withoutMorlMark(host.lastError);
        if (row.reason.empty())
            row.reason = "ssh ended with status " + std::to_string(host.status);
    } else {
        const json::object& verdict = found->second;
        // Missing counts, or counts that are no object, show as zeros instead of failing the host.
        const json::value* counts = verdict.if_contains("counts");
        CheckCounts c = counts != nullptr && counts->is_object()
                            ? checkCountsOf(counts->get_object())
                            : CheckCounts{};
        row.counts = {c.drifted, c.create, c.update, c.remove, c.inSync};
        row.countsJson = checkCountsJson(c);
        status = host.status;
        // The remote exit status decides the verdict; the stored event adds counts and the
        // message.
        switch (host.status) {
        case checkStatus::inSync:
            row.verdict = "in sync";
            row.colour = Colour::green;
            break;
        case checkStatus::differences:
            row.verdict = "differences";
            break;
        case checkStatus::busy:
            row.verdict = "busy";
            row.verdictClass = VerdictClass::busy;
            row.reason = std::string(textOf(verdict, "message"));
            break;
        case checkStatus::unreachable:
            row.verdict = "unreachable";
            row.verdictClass = VerdictClass::unreachable;
            row.reason = std::string(textOf(verdict, "message"));
            break;
        default:
            status = checkStatus::failed;
            row.verdict = "failed";
            row.verdictClass = VerdictClass::failed;
            row.reason = std::string(textOf(verdict, "message"));
            break;
        }
    }
    if (status != checkStatus::inSync && status != checkStatus::differences) {
        row.colour = Colour::red;
        addBecomeHint(host, row.reason);
        // Masked after the hint is added, since the text may come from lastError or sudoError,
        // which outLine() did not mask.
        row.reason = mask_(row.reason);
        ++failures_;
    }
    statuses_.push_back(status);
    rows_[host.host] = std::move(row);
}

// Starts from the best status and keeps the lowest rank: differences (4), busy (3) and in sync (5)
// give busy. An interruption is reported with the signal this client caught, or as SIGINT when it
// caught none.
int CheckHandler::status(int signal) const {
    int worst = checkStatus::inSync;
    for (int status : statuses_)
        if (rank(status) < rank(worst))
            worst = status;
    if (rank(worst) == 0)
        return ExitCodes::interrupted(signal != 0 ? signal : SIGINT);
    return worst;
}

} // namespace morl::client
