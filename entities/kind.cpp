#include "kind.h"

#include <cstdlib>

#include "entity.h"

namespace morl::entity {

int Kind::run(std::string_view action, std::string id, const char* documentPath) {
    id_ = std::move(id);
    subject_ = id_;
    if (action != "create" && action != "update" && action != "compare" && action != "delete")
        return refuse("unknown action \"" + std::string(action) + "\"");
    auto doc = loadDocument(documentPath);
    if (!doc)
        return refuse(doc.error().text);
    return act(action, doc.value());
}

int Kind::refuse(const std::string& text) {
    say(std::string(name_) + " " + id_ + ": error: " + text);
    return exitRefused;
}

int Kind::fail(const std::string& text) {
    say(std::string(name_) + " " + subject_ + ": error: " + text);
    return exitChanged;
}

void Kind::report(const std::string& change) {
    say(std::string(name_) + " " + subject_ + ": " + change);
}

int runKind(int argc, char** argv, Kind& kind) {
    if (argc != 3) {
        say("usage: " + std::string(kind.name()) +
            " create|update|compare|delete ID (with MORL_DOCUMENT set)");
        return exitRefused;
    }
    return kind.run(argv[1], argv[2], std::getenv("MORL_DOCUMENT"));
}

} // namespace morl::entity
