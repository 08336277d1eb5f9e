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
//   3. secrets.yaml in the project directory, then each --secrets-file: secrets;
//   4. a fleet inventory's layers for the host at hand: its groups', least specific first,
//      then its own;
//   5. each --var NAME=VALUE, in the order given.
// The machine's facts are kept apart, under "facts", which no layer may set. A variable that a
// secrets layer defines is sensitive, whichever layer gives its value; so is a document of any
// vars file tagged !secret (how a fleet run carries secrets; !project-secret for those of the
// project's secrets.yaml, which is then not read again). A document tagged !var is a layer
// as --var gives one (how a fleet run carries those): modules put it over their instances'
// variables.
//
// "-" as a --vars-file or --secrets-file is standard input, read once.

inline constexpr std::string_view projectVarsName = "vars.yaml";
inline constexpr std::string_view projectSecretsName = "secrets.yaml";
inline constexpr std::string_view factsName = "facts";
inline constexpr std::string_view secretTag = "!secret";
inline constexpr std::string_view assignmentTag = "!var";
// The project's own secrets.yaml, carried: a stream that holds it is read in its place.
inline constexpr std::string_view projectSecretTag = "!project-secret";

// The names that lead to a value from the root of the variables: {"db", "password"}.
using VariablePath = std::vector<std::string>;

// Where the variables of one run come from.
struct VariableSources {
    std::string projectVars;                   // the project's vars.yaml; may be missing
    std::vector<std::string> files;            // --vars-file
    std::vector<std::string> assignments;      // --var NAME=VALUE
    std::vector<yaml::Mapping> inventory = {}; // a fleet host's group and host variables
    const Trust* trust = nullptr;              // whose files may be read (none: anyone's)
    std::string projectSecrets = {};           // the project's secrets.yaml; may be missing
    std::vector<std::string> secretFiles = {}; // --secrets-file
};

struct Variables {
    yaml::Mapping values;
    // The layers of --var alone, and every other layer: modules put their instances' own
    // variables between the two.
    yaml::Mapping assigned;
    yaml::Mapping beneathAssigned;
    // Every layer after vars.yaml, as a YAML stream with one document per layer, those of
    // secrets tagged !secret and those of --var tagged !var: what a fleet run carries to the
    // hosts, which read it as one more vars file.
    std::string carried;
    // The variables that secrets define, and their values as texts (none empty), longest
    // first.
    std::vector<VariablePath> sensitivePaths;
    std::vector<std::string> sensitiveValues;
};

// Reads every layer. A vars file's documents must be mappings with text keys, and no mapping
// at any depth may hold a key "facts"; a NAME of --var is one or more names joined by "."
// (a.b=x sets b inside a) and the VALUE a YAML scalar (false, 8080, or "false" for a text).
// A number is kept as written where YAML would write it otherwise (0644). Files are refused
// as trust says.
Result<Variables> loadVariables(const VariableSources& sources);

// One layer of a vars file, with what its tag says of it.
struct VarsLayer {
    yaml::Mapping values;
    bool secret = false;        // tagged !secret or !project-secret
    bool projectSecret = false; // tagged !project-secret
    bool assigned = false;      // tagged !var
};

// The layers a YAML stream holds (name says where it came from in errors).
Result<std::vector<yaml::Mapping>> readVarsLayers(std::string_view text, const std::string& name);
Result<std::vector<VarsLayer>> readTaggedVarsLayers(std::string_view text, const std::string& name);

// The paths of every value a layer sets: its texts, numbers and the like, and its empty
// lists and mappings.
void collectLeafPaths(const yaml::Mapping& layer, VariablePath& at, std::vector<VariablePath>& out);

// Adds the texts of the values of layer (numbers as written) to out.
void collectLeafTexts(const yaml::Value& value, std::vector<std::string>& out);

// The value at path inside root, or nullptr.
const yaml::Value* valueAt(const yaml::Value& root, const VariablePath& path);

// Sorts texts longest first, without duplicates or empty texts.
void sortSensitiveValues(std::vector<std::string>& texts);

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
