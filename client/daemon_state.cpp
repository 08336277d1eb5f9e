/*
 * Sends the daemon a status document over its control socket and turns the reply into a
 * DaemonState. askDaemonState does the talking and hands the reply's status and body to
 * daemonStateOf, which needs no socket and judges by its two arguments alone. The result has three
 * levels: an error when asking failed, nullopt when the reply could not be made out, else a state.
 */
#include "daemon_state.h"

#include <cerrno>

#include "connection.h"
#include "document.h"
#include "yaml/parser.h"

namespace morl::client {

namespace {

constexpr std::string_view statusDocumentKind = "morl.internal/status";

// The text of the scalar under key in the mapping at root, if there is one.
std::optional<std::string> scalarAt(yaml::NodeRef root, std::string_view key) {
    // Keys and values alternate among the children, so the walk goes two at a time; a key with
    // nothing after it ends the walk.
    for (yaml::NodeRef k = root.firstChild(); k && k.next(); k = k.next().next()) {
        if (k.node().kind == yaml::NodeKind::Scalar && k.text() == key) {
            yaml::NodeRef value = k.next();
            if (value.node().kind != yaml::NodeKind::Scalar)
                return std::nullopt;
            // A string of its own, so the result does not hang on the parser that daemonStateOf
            // drops on return.
            return std::string(value.text());
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<DaemonState> daemonStateOf(int httpStatus, std::string_view body) {
    if (httpStatus != 200)
        return std::nullopt;
    yaml::Parser parser(body);
    Result<const yaml::Tree*> tree = parser.next();
    if (!tree || tree.value() == nullptr)
        return std::nullopt;
    yaml::NodeRef root{tree.value(), 0};
    if (root.node().kind != yaml::NodeKind::Mapping)
        return std::nullopt;
    std::optional<std::string> state = scalarAt(root, "state");
    std::optional<std::string> project = scalarAt(root, "project");
    // Settled before project is asked for, since an idle daemon has none to name.
    if (state == "idle")
        return DaemonState{DaemonState::Job::idle, ""};
    if (!project)
        return std::nullopt;
    if (state == "collecting")
        return DaemonState{DaemonState::Job::collecting, *project};
    if (state == "running")
        return DaemonState{DaemonState::Job::running, *project};
    return std::nullopt;
}

Result<std::optional<DaemonState>> askDaemonState(const std::string& socketPath) {
    int err = 0;
    Result<std::unique_ptr<Connection>> conn = Connection::open(socketPath, &err);
    if (!conn) {
        if (err == ENOENT || err == ECONNREFUSED)
            return std::optional<DaemonState>(DaemonState{});
        return conn.error();
    }
    Document doc;
    doc.Kind = std::string(statusDocumentKind);
    doc.ID = "status";
    Result<Connection::Reply> reply = conn.value()->post(normalisedForm(doc));
    if (!reply)
        return reply.error();
    return daemonStateOf(reply.value().status, reply.value().body);
}

} // namespace morl::client
