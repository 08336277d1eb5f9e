#pragma once

// The course every compiled kind takes: "<kind> <action> <id>" with MORL_DOCUMENT naming the
// document. The action is checked and the document loaded here; what the kind then reads and
// does is its own.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "documents/document.h"
#include "fields.h"

namespace morl::entity {

class Kind {
public:
    virtual ~Kind() = default;

    // Refuses an unknown action, a document that cannot be loaded or one that its table
    // refuses, else hands over to act().
    int run(std::string_view action, std::string id, const char* documentPath);
    std::string_view name() const { return table_.kind; }
    const std::string& id() const { return id_; }
    const KindTable& table() const { return table_; }

protected:
    explicit Kind(const KindTable& table) : table_(table) {}

    // Carries out action, one of create, update, compare and delete, on the document's fields
    // as its table checked them; an exit status.
    virtual int act(std::string_view action, const Fields& fields) = 0;

    // What fail() and report() name, once the document gave it in field (a path or a name);
    // the id until then. The subject of a sensitive field shows as "(sensitive)".
    void setSubject(std::string subject, std::string_view field) {
        subject_ = isSensitive(field) ? std::string(sensitiveShown) : std::move(subject);
    }

    // "<kind> <id>: error: text": the call or the document was refused, nothing touched.
    int refuse(const std::string& text);
    // "<kind> <subject>: error: text": the action failed; for a compare, it could not tell.
    int fail(const std::string& text);
    // "<kind> <subject>: change".
    void report(const std::string& change);
    // A compare's finding: "<kind> <subject>: difference", and the status of drift.
    int drift(const std::string& difference);
    // The one line a delete ends with (see Removal), and success.
    int removed(std::string_view detail = {});
    int alreadyGone();
    int kept(std::string_view reason);
    bool comparing() const { return comparing_; }

private:
    const KindTable& table_;
    std::string id_;
    std::string subject_;
    bool comparing_ = false;
};

// The umask every action of every shipped kind runs with, whatever the daemon's (0077): what
// a kind or a command creates without a mode of its own gets 0644 or 0755. A mode a document
// gives is set exactly all the same.
inline constexpr mode_t actionUmask = 022;

// Answers "--fields" with the table as JSON (see fields.h), for the build; 0, or -1 when the
// call is another.
int answerFields(int argc, char** argv, const KindTable& table);

// The whole of a kind's main: sets the actions' umask, answers "--fields", checks the call's
// arguments and runs kind on them.
int runKind(int argc, char** argv, Kind& kind);

} // namespace morl::entity
