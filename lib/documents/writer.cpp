#include "documents/document.h"
#include "documents/yaml/emitter.h"

namespace morl {
namespace {

// A list of annotations, two levels in; absent and empty lists are both "[]".
void appendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
    if (!list || list->empty()) {
        out += " []\n";
        return;
    }
    out += '\n';
    for (const std::string& item : *list) {
        out += "        - ";
        yaml::appendText(out, item, 10);
    }
}

} // namespace

std::string normalisedForm(const Document& doc) {
    std::string out;
    out.reserve(1024); // most documents fit without growing
    out += "kind: ";
    yaml::appendText(out, doc.Kind, 4);
    out += "id: ";
    yaml::appendText(out, doc.ID, 4);
    out += "annotations:\n    pwd: ";
    yaml::appendText(out, doc.Annotations.Pwd, 8);
    out += "    triggers:";
    appendList(out, doc.Annotations.Triggers);
    out += "    blocks:";
    appendList(out, doc.Annotations.Blocks);
    if (doc.Raw)
        yaml::appendEntries(out, *doc.Raw, 0);
    return out;
}

} // namespace morl
