/*
 * Lists, shows and removes the state files a machine keeps for its projects, one "<project
 * id>.yaml" each. Listing and showing read the files directly through loadState, and
 * unreadableState words the failures of both. Removal goes through the daemon when one accepts
 * connections, and touches the file from here only when none does. Results go out through writeOut
 * and explanations through say. The run functions return the exit status: 1 for a failure or a
 * missing state, 2 for a refused project id, 3 when the daemon does not do the removal, 4 when it
 * cannot be asked.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <boost/json.hpp>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/project/ids.h"
#include "client/project/yaml_errors.h"
#include "commands.h"
#include "documents/yaml/emitter.h"
#include "job.h"
#include "model/control.h"
#include "model/protocol.h"
#include "output.h"
#include "state/state.h"
#include "status.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

constexpr std::string_view suffix = ".yaml";

// Filled in two passes by storedProjects: the directory scan sets id, path and saved, then loading
// the state sets either documents or error.
struct StoredProject {
    std::string id;
    std::string path;
    std::optional<std::size_t> documents; // none when the file cannot be read
    std::string error;
    timespec saved{};
};

// The local time of t with its offset, as in 2025-01-31T14:05:09+01:00.
std::string localTime(const timespec& t) {
    tm local{};
    ::localtime_r(&t.tv_sec, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    // strftime writes the offset as +0100; RFC 3339 wants +01:00.
    std::string_view written = text;
    // Cuts before the last two characters and puts the colon there: "+0100" becomes "+01", ":" and
    // "00".
    std::string out(written.substr(0, written.size() - 2));
    out.append(":").append(written.substr(written.size() - 2));
    return out;
}

// The time for the table: local like localTime, but without the offset, which only the JSON form
// carries.
std::string shownTime(const timespec& t) {
    tm local{};
    ::localtime_r(&t.tv_sec, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

json::value toJson(const yaml::Value& value);

// Keys of nested mappings may be of any scalar type; JSON's are texts, so they are written as
// the normalised form writes them.
std::string keyText(const yaml::Value& key) {
    if (key.is<std::string>())
        return key.as<std::string>();
    return yaml::writtenScalar(key);
}

// Recurses through sequences and mappings. The last branch takes whatever type the others do not
// name, so a type added to yaml::Value needs a branch of its own unless it iterates as pairs of
// key and value.
json::value toJson(const yaml::Value& value) {
    return std::visit(
        [&](const auto& v) -> json::value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, yaml::Null>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, std::string>) {
                return json::value(v);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinities: they are given as the document writes them.
                if (!std::isfinite(v))
                    return json::value(yaml::writtenScalar(value));
                return json::value(v);
            } else if constexpr (std::is_same_v<T, yaml::Timestamp>) {
                // JSON has no type for times, so they become texts as well.
                return json::value(yaml::writtenScalar(value));
            } else if constexpr (std::is_same_v<T, yaml::Sequence>) {
                json::array items;
                for (const yaml::Value& item : v)
                    items.push_back(toJson(item));
                return items;
            } else {
                json::object entries;
                // Two different keys can come out as the same text; emplace then keeps the first
                // entry and drops the later one.
                for (const auto& [k, item] : v)
                    entries.emplace(keyText(k), toJson(item));
                return entries;
            }
        },
        value.v);
}

// An absent list and an empty one both give [], so readers of the JSON never meet null here.
json::value listJson(const std::optional<std::vector<std::string>>& list) {
    json::array items;
    if (list)
        for (const std::string& item : *list)
            items.push_back(json::value(item));
    return items;
}

json::object documentJson(const Document& doc) {
    json::object out{{"kind", doc.Kind},
                     {"id", doc.ID},
                     {"annotations",
                      {{"pwd", doc.Annotations.Pwd},
                       {"triggers", listJson(doc.Annotations.Triggers)},
                       {"blocks", listJson(doc.Annotations.Blocks)}}}};
    // The fields above are already in place and emplace does not replace them: a key of Raw called
    // "kind", "id" or "annotations" is left out.
    if (doc.Raw)
        for (const auto& [key, value] : *doc.Raw)
            out.emplace(keyText(key), toJson(value));
    return out;
}

// The projects with a state file in this machine's state directory, in name order.
Result<std::vector<StoredProject>> storedProjects() {
    std::string directory = stateDirectory(Paths{});
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        // A machine without the directory simply has no states yet: an empty list, not an error.
        if (errno == ENOENT)
            return std::vector<StoredProject>{};
        return systemError("open", directory, errno);
    }
    std::vector<StoredProject> projects;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // Also passes over the "<id>.yaml.tmp" that a failed save can leave behind.
        if (!name.ends_with(suffix))
            continue;
        std::string path = directory + "/" + std::string(name);
        struct stat info {};
        // stat follows links, so a link to a regular file counts. A file that vanished since
        // readdir is skipped without a word.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        projects.push_back(
            {std::string(name.substr(0, name.size() - suffix.size())), path, {}, {}, info.st_mtim});
    }
    ::closedir(dir);
    // readdir promises no order. The comparison is by bytes, so "Zeta" comes before "alpha".
    std::sort(projects.begin(), projects.end(),
              [](const StoredProject& a, const StoredProject& b) { return a.id < b.id; });
    // A state that does not load keeps its place with the error text, so that one bad file does
    // not hide the other projects.
    for (StoredProject& project : projects) {
        Result<std::vector<Document>> docs = loadState(Paths{}, project.id);
        if (docs)
            project.documents = docs.value().size();
        else
            project.error = docs.error().text;
    }
    return projects;
}

void sayAll(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        say(line);
}

} // namespace

bool isDecodingError(const Error& error) {
    return error.text.starts_with("yaml: ");
}

// Gives two lines for say: what is wrong, and what to do about it.
std::vector<std::string> unreadableState(const std::string& projectID, const Error& error) {
    std::string path = stateFilePath(Paths{}, projectID);
    std::string detail = error.text;
    // A decoding error is described with the help of the file's content, which is read again for
    // that. If this second reading fails, the original text is given after the path.
    if (isDecodingError(error)) {
        Result<std::string> content = readWholeFile(path);
        detail = content ? describeYamlError(path, content.value(), error) : path + ": " + detail;
    }
    // A reader's list of problems: the first is enough to find the file and the place.
    detail = detail.substr(0, detail.find('\n'));
    std::string first = "cannot read the state file of " + escapedID(projectID) + ": " + detail;
    // Nothing to start over: the file is fine, and only root may read it.
    if (error.errnum == EACCES || error.errnum == EPERM)
        return {first, "permission denied: the state is root's; run morl as root (in a fleet run, "
                       "with --become)"};
    // The command is meant to be pasted into a shell. An id such as -x needs the "--" before it,
    // or it would be read as an option.
    std::string rm = "morl state rm " + std::string(projectID.starts_with("-") ? "-- " : "") +
                     quoteForShell(projectID);
    return {first, "to start over, remove it with: " + rm +
                       " (its next job creates every entity again); or repair " + path};
}

int runStateList(const StateOptions& options) {
    Result<std::vector<StoredProject>> listed = storedProjects();
    if (!listed) {
        say("cannot list the state files: " + listed.error().text);
        return 1;
    }
    const std::vector<StoredProject>& projects = listed.value();
    int status = 0;
    for (const StoredProject& p : projects) {
        // Complaints come before the list and only turn the exit status to 1; the project still
        // gets its row below.
        if (!p.error.empty()) {
            sayAll(unreadableState(p.id, Error{p.error}));
            status = 1;
        }
    }
    if (options.json) {
        json::array out;
        for (const StoredProject& p : projects) {
            json::object row{{"project", jsonText(p.id)},
                             {"saved", localTime(p.saved)},
                             {"path", jsonText(p.path)}};
            // null marks a state that could not be read, as distinct from 0 for one without
            // documents.
            row["documents"] = p.documents ? json::value(*p.documents) : json::value(nullptr);
            out.push_back(std::move(row));
        }
        // Without projects this still writes an empty array, so the output is valid JSON in each
        // case.
        writeOut(json::serialize(out) + "\n");
        return status;
    }
    std::string out;
    if (options.quiet) {
        for (const StoredProject& p : projects)
            out += shownText(p.id) + "\n";
        writeOut(out);
        return status;
    }
    // No projects: not even the heading is written.
    if (projects.empty())
        return status;
    std::size_t width = std::string_view("PROJECT").size();
    // Starts from the heading's own width, 7, and grows to the longest id as shown, counted in
    // bytes. With "web" and "database" it is 8, which makes the column 10 wide with its two
    // spaces.
    for (const StoredProject& p : projects)
        width = std::max(width, shownText(p.id).size());
    auto row = [&](std::string_view project, std::string_view count, std::string_view saved) {
        std::string line(project);
        line.resize(width + 2, ' ');
        std::string number(count);
        // Right-aligns the count under "DOCUMENTS", which is 9 long: "12" gets seven spaces in
        // front. The test keeps 9 - size() from wrapping round for a longer number, which is
        // written whole.
        if (number.size() < 9)
            number.insert(0, 9 - number.size(), ' ');
        return line + number + "  " + std::string(saved) + "\n";
    };
    out += row("PROJECT", "DOCUMENTS", "SAVED");
    for (const StoredProject& p : projects)
        out += row(shownText(p.id), p.documents ? std::to_string(*p.documents) : "?",
                   shownTime(p.saved));
    writeOut(out);
    return status;
}

namespace {

// A project id given on the command line: refused (exit 2) when it cannot name a state file.
Result<void> checkProjectArgument(const std::string& projectID) {
    if (Result<void> r = checkIDCharacters("project id", projectID); !r)
        return r;
    return checkProjectID(projectID);
}

} // namespace

int runStateShow(const StateOptions& options) {
    // Has to come first: below, the id becomes part of a path.
    if (Result<void> r = checkProjectArgument(options.project); !r) {
        say(r.error().text);
        return 2;
    }
    std::string path = stateFilePath(Paths{}, options.project);
    struct stat info {};
    // Only a missing file ends here. Any other failure of stat is left to loadState, whose error
    // unreadableState can explain.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        say("no state of " + options.project + " on this machine (" + path + ")");
        return 1;
    }
    Result<std::vector<Document>> docs = loadState(Paths{}, options.project);
    if (!docs) {
        sayAll(unreadableState(options.project, docs.error()));
        return 1;
    }
    if (options.json) {
        json::array out;
        for (const Document& doc : docs.value())
            out.push_back(json::object{{"hash", doc.Hash}, {"document", documentJson(doc)}});
        writeOut(json::serialize(out) + "\n");
        return 0;
    }
    std::string out;
    StreamWriter writer(out);
    for (const Document& doc : docs.value())
        writer.write(doc);
    // Closed before out is written, so that the writer is done with the text by then.
    writer.close();
    writeOut(out);
    return 0;
}

namespace {

// A request to the daemon is a document with nothing but a kind and an id: the kind says what is
// asked, the id whom it concerns, as in forgetKind with the project's id.
std::string controlDocument(std::string_view kind, const std::string& id) {
    Document doc;
    doc.Kind = std::string(kind);
    doc.ID = id;
    return normalisedForm(doc);
}

// lstat looks at the link itself, so a dangling link exists. Every failure counts as "not there",
// not just ENOENT.
bool fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What a removal of the state says: the state file, and a temporary file of a failed save
// that went with it.
int removedState(const std::string& project, const std::string& path, bool hadTemporary) {
    writeOut("removed the state of " + project + ": " + path + "\n");
    std::string tmp = path + ".tmp";
    // Reported only if it was there before the removal and is gone now; a temporary file that
    // stayed is not claimed as removed.
    if (hadTemporary && !fileExists(tmp))
        writeOut("removed " + tmp + "\n");
    return 0;
}

int noState(const std::string& project, const std::string& path) {
    say("no state of " + project + " on this machine (" + path + "); nothing was removed");
    return 1;
}

} // namespace

// Checks the id, looks at the path, then connects. Without a daemon it removes the state itself;
// with one it sends two requests on the same connection, first for the status and then to forget
// the project. Each message says whether something was removed, or that this cannot be told.
int runStateRemove(const StateOptions& options) {
    const std::string& project = options.project;
    if (Result<void> r = checkProjectArgument(project); !r) {
        say(r.error().text);
        return 2;
    }
    std::string path = stateFilePath(Paths{}, project);
    struct stat info {};
    // A missing file is let through: whether there was a state to remove is answered by the
    // removal itself, here or in the daemon.
    if (::lstat(path.c_str(), &info) != 0 && errno != ENOENT) {
        say("cannot remove " + path + ": " + errnoText(errno));
        return 1;
    }
    // Must be looked up before the removal, as afterwards nothing tells whether the file was
    // there.
    bool hadTemporary = fileExists(path + ".tmp");

    // The daemon removes the state under its job lock, so that no job of the project is open
    // or starts meanwhile. Where no daemon runs, no job can hold the state.
    Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath);
    if (!conn) {
        // No socket, or nobody accepting on it, means that no daemon runs. Any other error, such
        // as EACCES, leaves that open, and removing the file then could pull it from under a job.
        if (int err = conn.error().errnum; err != ENOENT && err != ECONNREFUSED) {
            say(conn.error().text);
            say("cannot tell whether a job of " + project + " is open; nothing was removed");
            return 4;
        }
        Result<bool> removed = removeState(Paths{}, project);
        if (!removed) {
            say(removed.error().text);
            return 1;
        }
        return removed.value() ? removedState(project, path, hadTemporary) : noState(project, path);
    }
    // A run of the project ends on its own: say so at once instead of waiting for it.
    Result<Connection::Reply> asked = conn.value()->post(controlDocument(statusKind, "status"));
    // Only a question has been sent so far, so the message can still promise that nothing was
    // removed.
    if (!asked) {
        say(asked.error().text);
        say("cannot tell whether a job of " + project + " is open; nothing was removed");
        return 4;
    }
    Result<DaemonStatus> status = parseStatus(asked.value().body);
    // Both are needed: a 200 whose body is no status tells as little as an error reply.
    if (asked.value().status != 200 || !status) {
        say("the daemon did not say whether a job of " + project +
            " is open (it does not answer status requests); nothing was removed");
        return 3;
    }
    // Idle and collecting need no word here: if the project has an open job, the daemon refuses
    // the next request with 409.
    if (status.value().state == "running") {
        if (status.value().project == project) {
            say("the job of " + project +
                " is running; nothing was removed (try again once it has ended)");
            return 3;
        }
        say("waiting for the run of project " + status.value().project + " to end");
    }
    // The status may be out of date by now, so what happened is decided by this answer alone.
    Result<Connection::Reply> reply = conn.value()->post(controlDocument(forgetKind, project));
    // Unlike above, the request may have been carried out before the connection failed, so the
    // outcome is reported as unknown.
    if (!reply) {
        say(reply.error().text);
        say("cannot tell whether the state of " + project + " was removed");
        return 4;
    }
    const std::string& body = reply.value().body;
    std::string line = body.substr(0, body.find('\n'));
    std::optional<ForgetAnswer> answer = forgetAnswerOf(line);
    // Code and first line must agree. A 200 with some other text is not taken for a removal and
    // ends in the last message.
    if (reply.value().status == 200 && answer == ForgetAnswer::removed)
        return removedState(project, path, hadTemporary);
    if (reply.value().status == 200 && answer == ForgetAnswer::nothingToRemove)
        return noState(project, path);
    if (reply.value().status == 409 && answer == ForgetAnswer::jobOpen) {
        say("the job of " + project +
            " is open; nothing was removed (clear the open job first with: " +
            abortCommand(options.socketPath, project) + ")");
        return 3;
    }
    // The daemon's own failure, passed on in its words. With an empty first line there is nothing
    // to pass on, and the last message is used.
    if (reply.value().status >= 500 && !line.empty()) {
        say(line);
        return 1;
    }
    say("the daemon does not know how to remove a state (it answered: " + line +
        "); nothing was removed");
    return 3;
}

} // namespace morl::client
