/*
 * Drives one call of a kind from the command line to its exit status. runKind() sorts out the
 * arguments and passes an action to Kind::run(), which checks it, loads the document, checks the
 * fields against the table and only then calls the kind's act(). The remaining methods are what
 * act() answers with: each prints one line, and those that return a status pair it with that line.
 */
#include "kind.h"

#include <sys/stat.h>

#include <cstdlib>

#include "entity.h"

namespace morl::entity {

int Kind::run(std::string_view action, std::string id, const char* documentPath) {
    id_ = std::move(id);
    // Messages name the id until act() calls setSubject().
    subject_ = id_;
    // Set before the first step that can fail, since fail() picks its status by it.
    comparing_ = action == "compare";
    if (action != "create" && action != "update" && action != "compare" && action != "delete")
        return refuse("unknown action \"" + std::string(action) + "\"");
    auto doc = loadDocument(documentPath);
    if (!doc)
        return refuse(doc.error().text);
    keepSensitive(doc.value()); // before anything is said of the document, refusals included
    auto fields =
        checkFields(doc.value(), table_, action == "delete" ? Check::forDelete : Check::full);
    if (!fields)
        return refuse(fields.error().text);
    return act(action, fields.value());
}

// Names the id rather than the subject, so a refusal reads the same before and after setSubject().
int Kind::refuse(const std::string& text) {
    say(std::string(name()) + " " + id_ + ": error: " + text);
    return exitRefused;
}

int Kind::fail(const std::string& text) {
    say(std::string(name()) + " " + subject_ + ": error: " + text);
    // drift() returns exitChanged, so a compare that failed needs another status to be told apart
    // from one that found a difference.
    return comparing_ ? exitCannotTell : exitChanged;
}

void Kind::report(const std::string& change) {
    say(std::string(name()) + " " + subject_ + ": " + change);
}

int Kind::drift(const std::string& difference) {
    report(difference);
    return exitChanged;
}

int Kind::removed(std::string_view detail) {
    say(removalLine(name(), subject_, Removal::removed, detail));
    return exitOK;
}

int Kind::alreadyGone() {
    say(removalLine(name(), subject_, Removal::alreadyGone));
    return exitOK;
}

int Kind::kept(std::string_view reason) {
    say(removalLine(name(), subject_, Removal::kept, reason));
    return exitOK;
}

int answerFields(int argc, char** argv, const KindTable& table) {
    // No exit status is negative here, so -1 can tell the caller to carry on.
    if (argc != 2 || std::string_view(argv[1]) != "--fields")
        return -1;
    // Several lines of JSON, as they are.
    writeOut(tableJSON(table));
    return exitOK;
}

int runKind(int argc, char** argv, Kind& kind) {
    ::umask(actionUmask);
    // Tests for >= 0, not for nonzero: an answered "--fields" returns 0 and must end the call too.
    if (int status = answerFields(argc, argv, kind.table()); status >= 0)
        return status;
    if (argc != 3) {
        say("usage: " + std::string(kind.name()) +
            " create|update|compare|delete ID (with MORL_DOCUMENT set), or --fields");
        return exitRefused;
    }
    return kind.run(argv[1], argv[2], std::getenv("MORL_DOCUMENT"));
}

} // namespace morl::entity
