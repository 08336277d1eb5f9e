#pragma once

// Modules: a directory of documents, templates and defaults.yaml that a project uses, once or
// more, through its morl.yaml. Each use is an instance: its documents' ids are prefixed with
// the instance's name ("shop/site-conf"), and its variables are the module's defaults under
// the variables of what uses it, under the instance's own. A module may use others through
// its own morl.yaml, never itself again.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "documents/yaml/value.h"
#include "trust.h"

namespace morl::client {

inline constexpr std::string_view projectFileName = "morl.yaml";
inline constexpr std::string_view moduleDefaultsName = "defaults.yaml";
// A fleet bundle names, in this file at its root, where it carries each instance's module: a
// mapping from the instance's name to the module's directory in the bundle.
inline constexpr std::string_view modulePlacesName = ".morl-modules.yaml";

// Where the remote side of a fleet run finds modules: inside the unpacked bundle at root
// alone, each instance's at the place the bundle gives it (relative to root); an instance
// without one at its source, which must then lie inside root.
struct BundledModules {
    std::string root;
    std::map<std::string, std::string> places;
};

struct ModuleInstance {
    std::string name;               // "shop", or "shop/db" for one that the module shop uses
    std::string dir;                // the module's directory, absolute
    yaml::Mapping values;           // its variables, all but --var's
    std::vector<std::string> files; // its documents' files, in name order
};

// The instances that dir/morl.yaml names, each followed by those its module uses; none when
// there is no morl.yaml. outer: the variables of what uses them. Every path is checked as
// trust says; a module's place must be a relative path to a directory. With bundled, modules
// are found as it says.
Result<std::vector<ModuleInstance>> readModules(const std::string& dir, const yaml::Mapping& outer,
                                                const Trust& trust,
                                                const BundledModules* bundled = nullptr);

// The text of modulePlacesName for places (instance -> directory in the bundle).
std::string modulePlacesText(const std::map<std::string, std::string>& places);

// Reads root/modulePlacesName (none: no places); a place must be a relative path without
// "..", which cannot lead out of root.
Result<BundledModules> readModulePlaces(const std::string& root, const Trust& trust);

// Gives the documents of one instance their full ids, and the triggers and blocks that name
// its own documents (an entry that is a prefix of one of their ids) the same prefix; an entry
// that names no document of the instance stays as written: a full id outside it.
void prefixInstance(std::vector<Document*>& docs, const std::string& name);

} // namespace morl::client
