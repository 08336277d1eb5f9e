#pragma once

// The JSON events as morl(1) documents them, read from the manual page itself, so that a test
// holds what the client prints to what its manual says.

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "support/temp_dir.h"

namespace morl::testing {

struct EventFields {
    std::set<std::string> always;
    std::set<std::string> atTimes;
};

// By section ("apply" for apply and destroy, "check") and type.
using DocumentedEvents = std::map<std::string, std::map<std::string, EventFields>>;

inline std::set<std::string> namesIn(const std::string& list) {
    std::set<std::string> names;
    std::regex word("[A-Za-z_]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), word);
         it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

// Each entry of the section: a tag line naming the types after ".TP", then a line
// "Fields: a, b. At times: c, d."
inline DocumentedEvents documentedEvents() {
    std::istringstream in(readFile(std::string(MORL_SOURCE_DIR) + "/client/morl.1"));
    DocumentedEvents out;
    std::string line, section, pendingTag;
    bool inside = false, tagNext = false;
    std::set<std::string> types;
    while (std::getline(in, line)) {
        if (line.starts_with(".SH ")) {
            inside = line == ".SH JSON EVENTS";
            continue;
        }
        if (!inside)
            continue;
        if (line.starts_with(".SS "))
            section = line.find("check") != std::string::npos ? "check" : "apply";
        if (tagNext) {
            std::string tag = line.substr(line.find(' ') + 1);
            types.clear();
            for (const std::string& name : namesIn(tag))
                types.insert(name);
            tagNext = false;
            continue;
        }
        if (line == ".TP") {
            tagNext = true;
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m,
                              std::regex("^Fields: ([^.]*)\\.(?: At times: ([^.]*)\\.)?"))) {
            for (const std::string& type : types)
                out[section][type] = {namesIn(m[1].str()), namesIn(m[2].str())};
        }
    }
    return out;
}

// What is wrong with event against the documented fields of section; empty when nothing.
// Over many machines, every event but the summary carries the host too.
inline std::string undocumented(const boost::json::object& event, const DocumentedEvents& docs,
                                const std::string& section, bool fleet) {
    const boost::json::value* type = event.if_contains("type");
    if (type == nullptr || !type->is_string())
        return "no type";
    std::string name(type->get_string());
    auto found = docs.at(section).find(name);
    if (found == docs.at(section).end())
        return "type " + name + " is not documented";
    const EventFields& fields = found->second;
    for (const std::string& field : fields.always)
        if (!event.contains(field))
            return name + " lacks " + field;
    for (const auto& field : event) {
        std::string key(field.key());
        if (fields.always.contains(key) || fields.atTimes.contains(key))
            continue;
        if (fleet && key == "host" && name != "summary")
            continue;
        return name + " has the undocumented field " + key;
    }
    if (fleet && name != "summary" && !event.contains("host"))
        return name + " names no host";
    return "";
}

} // namespace morl::testing
