#pragma once

// The course every compiled kind takes: "<kind> <action> <id>" with MORL_DOCUMENT naming the
// document. The action is checked and the document loaded here; what the kind then reads and
// does is its own.

#include <string>
#include <string_view>

#include "documents/document.h"

namespace morl::entity {

class Kind {
public:
    virtual ~Kind() = default;

    // Refuses an unknown action or a document that cannot be loaded, else hands over to act().
    int run(std::string_view action, std::string id, const char* documentPath);
    const char* name() const { return name_; }

protected:
    explicit Kind(const char* name) : name_(name) {}

    // Reads the document's fields and carries out action, one of create, update, compare and
    // delete; an exit status.
    virtual int act(std::string_view action, const Document& doc) = 0;

    // What fail() and report() name, once the document gave it (a path or a name); the id until
    // then.
    void setSubject(std::string subject) { subject_ = std::move(subject); }

    // "<kind> <id>: error: text": the call or the document was refused, nothing touched.
    int refuse(const std::string& text);
    // "<kind> <subject>: error: text": the action failed.
    int fail(const std::string& text);
    // "<kind> <subject>: change".
    void report(const std::string& change);

private:
    const char* name_;
    std::string id_;
    std::string subject_;
};

// The whole of a kind's main: checks the call's arguments and runs kind on them.
int runKind(int argc, char** argv, Kind& kind);

} // namespace morl::entity
