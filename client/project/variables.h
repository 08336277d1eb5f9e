#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/value.h"
#include "trust.h"

namespace morl::client {

// The variables that document values and templates are rendered with: a mapping built from
// layers, each merged over the ones before it (mappings merge key by key, anything else is
// replaced whole). The layers, first to last:
//   1. vars.yaml in the project directory;
//   2. each --vars-file, in the order given (each document of a file is a layer of its own);
//   3. a fleet inventory's layers for the host at hand: its groups', least specific first,
//      then its own;
//   4. each --var NAME=VALUE, in the order given.
// The machine's facts are kept apart, under "facts", which no layer may set.

inline constexpr std::string_view projectVarsName = "vars.yaml";
inline constexpr std::string_view factsName = "facts";

// Where the variables of one run come from.
struct VariableSources {
    std::string projectVars;                   // the project's vars.yaml; may be missing
    std::vector<std::string> files;            // --vars-file
    std::vector<std::string> assignments;      // --var NAME=VALUE
    std::vector<yaml::Mapping> inventory = {}; // a fleet host's group and host variables
    const Trust* trust = nullptr;              // whose files may be read (none: anyone's)
};

struct Variables {
    yaml::Mapping values;
    // Every layer after vars.yaml, as a YAML stream with one document per layer: what a
    // fleet run carries to the hosts, which read it as one more vars file.
    std::string carried;
};

// Reads every layer. A vars file's documents must be mappings with text keys, and no mapping
// at any depth may hold a key "facts"; a NAME of --var is one or more names joined by "."
// (a.b=x sets b inside a) and the VALUE a YAML scalar (false, 8080, or "false" for a text).
// A number is kept as written where YAML would write it otherwise (0644). Files are refused
// as trust says.
Result<Variables> loadVariables(const VariableSources& sources);

// The layers a YAML stream holds (name says where it came from in errors).
Result<std::vector<yaml::Mapping>> readVarsLayers(std::string_view text, const std::string& name);

// The variables of one mapping node of a parsed stream, as a layer (the same rules as a vars
// file's documents). Aliases count against the parser's expansion bound, as the document
// reader counts them.
Result<yaml::Mapping> varsLayerOf(yaml::Parser& parser, yaml::NodeRef ref, const std::string& name);

// The layer of one --var NAME=VALUE.
Result<yaml::Mapping> assignmentLayer(std::string_view assignment);

// Merges layer over into.
void mergeLayer(yaml::Mapping& into, const yaml::Mapping& layer);

// path made absolute and lexically clean, without a trailing slash.
std::string absolutePath(const std::string& path);

} // namespace morl::client
