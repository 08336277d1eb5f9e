/*
 * Builds the variables of a run from layers of YAML, later ones over earlier ones. loadVariables
 * takes the sources in a fixed order and reads each file through readTaggedVarsLayers, where
 * varsLayerOf and ValueBuilder turn parsed nodes into values with text keys; mergeLayer then joins
 * each layer to one of two mappings, of which the assigned one wins at the end. Along the way the
 * layers are written out again as tagged YAML in carried, and the paths that secret layers set are
 * noted. The secret texts are collected after the last merge, so they are those of the final
 * values.
 */
#include "variables.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/syserror.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/scalar.h"
#include "input_files.h"

namespace morl::client {

namespace {

// A plain scalar as a variable: typed as YAML reads it, but a number or a time whose written
// form would differ from what the file says (0644 read as 420, 1.10 as 1.1) is kept as
// written, since it is inserted into text where the writer meant those characters.
yaml::Value plainVariable(std::string_view text) {
    // The comparison is a round trip: 8080 is written back as 8080 and stays a number, while 1.10
    // comes back different and is kept as text. A bool or a null keeps its type however it was
    // spelled.
    yaml::Value value = yaml::resolvePlain(text);
    if (!value.is<std::string>() && !value.is<bool>() && !value.is<yaml::Null>() &&
        yaml::writtenScalar(value) != text)
        return yaml::Value(std::string(text));
    return value;
}

Error reservedError(const std::string& where) {
    return Error{where + ": \"" + std::string(factsName) +
                 "\" holds the machine's facts and cannot be set as a variable, at any depth"};
}

// Builds the variables of one node of a parsed stream. An alias is charged to the parser's
// expansion bound once, as a whole, where it is first followed from outside any alias: a few
// lines of aliases to aliases would otherwise copy without end.
class ValueBuilder {
public:
    ValueBuilder(yaml::Parser& parser, const std::string& name) : parser_(parser), name_(name) {}

    // The value of a node as a variable: plain scalars typed as YAML reads them, quoted and
    // block scalars as text, mapping keys always as their text.
    Result<yaml::Value> valueOf(yaml::NodeRef ref, std::size_t depth) {
        bool alias = ref.node().kind == yaml::NodeKind::alias;
        if (alias && aliases_ == 0 && !parser_.spend(parser_.expandedBytes(ref)))
            return Error{at(ref) + "the aliases expand to too much (a document may grow by " +
                         std::to_string(yaml::expansionPerInputByte) +
                         " bytes for each byte written, and a few MiB more)"};
        aliases_ += alias;
        Result<yaml::Value> value = resolved(parser_.resolve(ref), depth);
        // resolved returns its errors as values, so the count is restored on failure too; a count
        // left above zero would let later aliases go uncharged.
        aliases_ -= alias;
        return value;
    }

private:
    yaml::Parser& parser_;
    const std::string& name_;
    std::size_t aliases_ = 0; // aliases being followed

    std::string at(yaml::NodeRef ref) const {
        return name_ + ":" + std::to_string(ref.node().line) + ": ";
    }

    // Calls back into valueOf for each item and entry, one level deeper, so depth bounds the
    // recursion. The caller has resolved the node already; one that is still an alias ends at the
    // last error.
    Result<yaml::Value> resolved(yaml::NodeRef ref, std::size_t depth) {
        if (depth > yaml::maxDepth)
            return Error{at(ref) + "nested too deeply"};
        const yaml::Node& node = ref.node();
        switch (node.kind) {
        case yaml::NodeKind::scalar:
            // Only an untagged plain scalar is typed: 8080 becomes a number, while "8080" in
            // quotes, or under a tag, stays text.
            if (node.style == yaml::ScalarStyle::plain && ref.tag().empty())
                return plainVariable(ref.text());
            return yaml::Value(std::string(ref.text()));
        case yaml::NodeKind::sequence: {
            yaml::Sequence items;
            for (yaml::NodeRef item = ref.firstChild(); item; item = item.next()) {
                Result<yaml::Value> value = valueOf(item, depth + 1);
                if (!value)
                    return value.error();
                items.push_back(std::move(value).value());
            }
            return yaml::Value(std::move(items));
        }
        case yaml::NodeKind::mapping: {
            yaml::Mapping entries;
            for (yaml::NodeRef key = ref.firstChild(); key && key.next(); key = key.next().next()) {
                yaml::NodeRef k = parser_.resolve(key);
                if (k.node().kind != yaml::NodeKind::scalar)
                    return Error{at(k) + "a variable's name must be a text"};
                std::string text(k.text());
                // Whatever holds it, a variable named facts would shadow the machine's own in
                // a section over its holder.
                if (text == factsName)
                    return reservedError(name_ + ":" + std::to_string(k.node().line));
                Result<yaml::Value> value = valueOf(key.next(), depth + 1);
                if (!value)
                    return value.error();
                // Keys are compared as text, so 1 and "1" are the same name and cannot stand
                // together. Only this mapping is searched: the same name at another depth is no
                // duplicate.
                for (auto& [existing, old] : entries)
                    if (existing.as<std::string>() == text)
                        return Error{at(k) + "variable " + text + " is given twice"};
                entries.emplace_back(yaml::Value(std::move(text)), std::move(value).value());
            }
            return yaml::Value(std::move(entries));
        }
        case yaml::NodeKind::alias:
            break;
        }
        return Error{at(ref) + "an alias that names nothing"};
    }
};

yaml::Value* entryOf(yaml::Mapping& mapping, const std::string& key) {
    for (auto& [k, v] : mapping)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &v;
    return nullptr;
}

} // namespace

// Needs text keys in layer. Two mappings under one name are merged entry by entry; anything else,
// a list included, is replaced whole. {db: {host: a, port: 1}} with the layer {db: {port: 2}}
// gives {db: {host: a, port: 2}}, while the layer {db: none} would drop both entries.
void mergeLayer(yaml::Mapping& into, const yaml::Mapping& layer) {
    for (const auto& [key, value] : layer) {
        yaml::Value* existing = entryOf(into, key.as<std::string>());
        if (existing == nullptr)
            into.emplace_back(key, value);
        else if (existing->is<yaml::Mapping>() && value.is<yaml::Mapping>())
            mergeLayer(existing->as<yaml::Mapping>(), value.as<yaml::Mapping>());
        else
            *existing = value;
    }
}

Result<std::vector<VarsLayer>> readTaggedVarsLayers(std::string_view text,
                                                    const std::string& name) {
    std::vector<VarsLayer> layers;
    yaml::Parser parser(text);
    for (;;) {
        Result<const yaml::Tree*> tree = parser.next();
        if (!tree)
            return Error{name + ": " + tree.error().text};
        if (tree.value() == nullptr)
            return layers;
        yaml::NodeRef root{tree.value(), 0};
        const yaml::Node& node = parser.resolve(root).node();
        std::string_view tag = root.tag();
        VarsLayer layer;
        layer.projectSecret = tag == projectSecretTag;
        layer.secret = tag == secretTag || layer.projectSecret;
        layer.assigned = tag == assignmentTag;
        // A mistyped tag would quietly leave secrets unmarked.
        if (!tag.empty() && !layer.secret && !layer.assigned)
            return Error{name + ":" + std::to_string(root.node().line) +
                         ": a layer may be tagged " + std::string(secretTag) + ", " +
                         std::string(projectSecretTag) + " or " + std::string(assignmentTag) +
                         ", not " + yaml::shortTag(tag)};
        // An empty document is an empty layer.
        if (node.kind == yaml::NodeKind::scalar && node.style == yaml::ScalarStyle::plain &&
            parser.resolve(root).text().empty()) {
            // Kept rather than skipped: the tag of an empty document still counts, since
            // loadVariables learns from a project secret layer, even one without values, that it
            // must not read the project's secrets again.
            layers.push_back(std::move(layer));
            continue;
        }
        if (node.kind != yaml::NodeKind::mapping)
            return Error{name + ":" + std::to_string(node.line) +
                         ": variables must be a mapping of names to values"};
        Result<yaml::Mapping> values = varsLayerOf(parser, root, name);
        if (!values)
            return values.error();
        layer.values = std::move(values).value();
        layers.push_back(std::move(layer));
    }
}

Result<std::vector<yaml::Mapping>> readVarsLayers(std::string_view text, const std::string& name) {
    Result<std::vector<VarsLayer>> tagged = readTaggedVarsLayers(text, name);
    if (!tagged)
        return tagged.error();
    std::vector<yaml::Mapping> layers;
    for (VarsLayer& layer : tagged.value())
        layers.push_back(std::move(layer.values));
    return layers;
}

// at is a shared stack: a name is pushed before its value is visited and popped after, so the
// caller gets it back as it was. Lists and empty mappings count as leaves: {db: {password: x,
// hosts: [a, b]}} gives db.password and db.hosts, not a path for each host.
void collectLeafPaths(const yaml::Mapping& layer, VariablePath& at,
                      std::vector<VariablePath>& out) {
    for (const auto& [key, value] : layer) {
        at.push_back(key.as<std::string>());
        if (value.is<yaml::Mapping>() && !value.as<yaml::Mapping>().empty())
            collectLeafPaths(value.as<yaml::Mapping>(), at, out);
        else
            out.push_back(at);
        at.pop_back();
    }
}

// Goes through lists and mappings to any depth, but leaves keys out. Numbers and bools are added
// in their written form, 8080 as "8080"; a null adds nothing.
void collectLeafTexts(const yaml::Value& value, std::vector<std::string>& out) {
    if (value.is<yaml::Sequence>()) {
        for (const yaml::Value& item : value.as<yaml::Sequence>())
            collectLeafTexts(item, out);
    } else if (value.is<yaml::Mapping>()) {
        for (const auto& [key, item] : value.as<yaml::Mapping>())
            collectLeafTexts(item, out);
    } else if (value.is<std::string>()) {
        out.push_back(value.as<std::string>());
    } else if (!value.is<yaml::Null>()) {
        out.push_back(yaml::writtenScalar(value));
    }
}

// Longest first, so that a search in this order meets a secret before a shorter one inside it: ab,
// abcd, ab becomes abcd, ab. The order by bytes among equal lengths puts duplicates side by side,
// which unique needs. An empty text is dropped because it would match everywhere.
void sortSensitiveValues(std::vector<std::string>& texts) {
    std::erase(texts, std::string());
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

Result<yaml::Mapping> varsLayerOf(yaml::Parser& parser, yaml::NodeRef ref,
                                  const std::string& name) {
    if (parser.resolve(ref).node().kind != yaml::NodeKind::mapping)
        return Error{name + ":" + std::to_string(parser.resolve(ref).node().line) +
                     ": variables must be a mapping of names to values"};
    Result<yaml::Value> value = ValueBuilder(parser, name).valueOf(ref, 0);
    if (!value)
        return value.error();
    return std::move(value.value().as<yaml::Mapping>());
}

Result<yaml::Mapping> assignmentLayer(std::string_view assignment) {
    // The first "=" ends the name, so the value may hold more of them: db.url=a=b sets url in db
    // to a=b.
    std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        return Error{"--var " + std::string(assignment) + ": expected NAME=VALUE"};
    std::string_view name = assignment.substr(0, equals);
    std::vector<std::string> parts;
    // start may equal the size, so that an empty name or one ending in a dot still yields its
    // empty part and is refused: "db." gives db and then an empty part.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t dot = name.find('.', start);
        std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        std::string part(name.substr(start, end - start));
        if (part.empty())
            return Error{"--var " + std::string(assignment) +
                         ": NAME must be names joined by \".\", none of them empty"};
        if (part == factsName)
            return reservedError("--var " + std::string(assignment));
        parts.push_back(std::move(part));
        start = end + 1;
    }
    // The value is a YAML scalar: plain as YAML types it (false, 8080), or quoted for a text.
    std::string_view written = assignment.substr(equals + 1);
    yaml::Value value = plainVariable(written);
    if (written.starts_with('"') || written.starts_with('\'')) {
        yaml::Parser parser(written);
        Result<const yaml::Tree*> tree = parser.next();
        std::optional<std::string> text;
        if (tree && tree.value() != nullptr && tree.value()->nodes.size() == 1 &&
            tree.value()->nodes[0].kind == yaml::NodeKind::scalar &&
            tree.value()->nodes[0].style == yaml::ScalarStyle::quoted)
            text = std::string(yaml::NodeRef{tree.value(), 0}.text());
        // Nothing may follow the quoted text.
        Result<const yaml::Tree*> rest = tree ? parser.next() : tree;
        // A value such as "a": b does parse, but as a mapping, and is refused here just like a
        // text that lacks its closing quote.
        if (!text || !rest || rest.value() != nullptr)
            return Error{"--var " + std::string(assignment) +
                         ": a VALUE that starts with a quote must be one quoted YAML text"};
        value = yaml::Value(std::move(*text));
    }
    // Wraps from the last name outwards: a.b=1 makes {b: 1}, then {a: {b: 1}}. The loop above let
    // no empty name through, so there is at least one part and the value ends as a mapping.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        yaml::Mapping level;
        level.emplace_back(yaml::Value(*part), std::move(value));
        value = yaml::Value(std::move(level));
    }
    return std::move(value.as<yaml::Mapping>());
}

Result<Variables> loadVariables(const VariableSources& sources) {
    Variables vars;
    Trust none;
    const Trust& trust = sources.trust != nullptr ? *sources.trust : none;
    // The carried layers of a fleet run hold the project's secrets.yaml already, in their
    // place: the copy of it in the bundle is not read again over the layers after it.
    bool carriesProjectSecrets = false;
    // Every layer but vars.yaml is carried, tagged as it counts.
    auto add = [&](const VarsLayer& layer, bool secret, bool projectSecret, bool carry) {
        secret = secret || layer.secret;
        projectSecret = projectSecret || layer.projectSecret;
        carriesProjectSecrets = carriesProjectSecrets || layer.projectSecret;
        if (carry) {
            // projectSecret is asked first because such a layer usually counts as secret too and
            // would otherwise lose the more exact tag. The tags are those readTaggedVarsLayers
            // knows, so the text can be read back into layers.
            vars.carried += projectSecret    ? "--- " + std::string(projectSecretTag) + "\n"
                            : secret         ? "--- " + std::string(secretTag) + "\n"
                            : layer.assigned ? "--- " + std::string(assignmentTag) + "\n"
                                             : std::string("---\n");
            yaml::appendEntries(vars.carried, layer.values, 0);
        }
        // An assigned layer goes to a mapping of its own, so it wins over the rest even when a
        // file brings it in before the inventory.
        mergeLayer(layer.assigned ? vars.assigned : vars.beneathAssigned, layer.values);
        if (secret) {
            VariablePath at;
            collectLeafPaths(layer.values, at, vars.sensitivePaths);
        }
    };
    // A project's own file may be missing; a file named on the command line must be there.
    auto readFile = [&](const std::string& file, bool optional, bool secret, bool projectSecret,
                        bool carry) -> Result<void> {
        if (file.empty())
            return {};
        if (file != "-")
            if (Result<void> r = checkUnchangeable(trust, absolutePath(file),
                                                   secret ? "secrets file" : "vars file");
                !r)
                return r.error();
        Result<std::string> text = file == "-" ? readStandardInput() : readInputFile(file);
        // A file that does not exist passes the check above when only the listed users could
        // create it; its ENOENT is then forgiven here for an optional file and reported for one
        // named on the command line.
        if (!text)
            return optional && text.error().errnum == ENOENT ? Result<void>() : text.error();
        Result<std::vector<VarsLayer>> layers =
            readTaggedVarsLayers(text.value(), file == "-" ? "standard input" : file);
        if (!layers)
            return layers.error();
        for (const VarsLayer& layer : layers.value())
            add(layer, secret, projectSecret, carry);
        return {};
    };
    // From here on the order of the steps is the order of precedence, each over the ones before
    // it, apart from layers tagged as assigned. Moving a step changes which value wins.
    if (Result<void> r = readFile(sources.projectVars, true, false, false, false); !r)
        return r.error();
    for (const std::string& file : sources.files)
        if (Result<void> r = readFile(file, false, false, false, true); !r)
            return r.error();
    // Must come after the files: one of them may hold the carried project secrets, and only
    // reading it sets the flag.
    if (!carriesProjectSecrets)
        if (Result<void> r = readFile(sources.projectSecrets, true, true, true, true); !r)
            return r.error();
    for (const std::string& file : sources.secretFiles)
        if (Result<void> r = readFile(file, false, true, false, true); !r)
            return r.error();
    for (const yaml::Mapping& layer : sources.inventory)
        add(VarsLayer{layer}, false, false, true);
    for (const std::string& assignment : sources.assignments) {
        Result<yaml::Mapping> layer = assignmentLayer(assignment);
        if (!layer)
            return layer.error();
        add(VarsLayer{std::move(layer).value(), false, false, true}, false, false, true);
    }
    vars.values = vars.beneathAssigned;
    mergeLayer(vars.values, vars.assigned);
    // Sorting first lets unique drop a path that several secret layers set.
    std::sort(vars.sensitivePaths.begin(), vars.sensitivePaths.end());
    vars.sensitivePaths.erase(std::unique(vars.sensitivePaths.begin(), vars.sensitivePaths.end()),
                              vars.sensitivePaths.end());
    yaml::Value all(vars.values);
    // Looks in the joined values: a path set by a secret layer stays secret even when a later
    // layer overrides its value, and the new value is the one collected. A path may also lead
    // nowhere, as db.password does once a later layer sets db to a plain text.
    for (const VariablePath& path : vars.sensitivePaths)
        if (const yaml::Value* value = valueAt(all, path))
            collectLeafTexts(*value, vars.sensitiveValues);
    sortSensitiveValues(vars.sensitiveValues);
    return vars;
}

// Returns a pointer into root, good only while root lives unchanged; an empty path gives root
// itself. Names lead through mappings only, so a path into a list or past a scalar gives nullptr.
const yaml::Value* valueAt(const yaml::Value& root, const VariablePath& path) {
    const yaml::Value* at = &root;
    for (const std::string& name : path) {
        const yaml::Value* next = nullptr;
        if (at->is<yaml::Mapping>())
            for (const auto& [key, value] : at->as<yaml::Mapping>())
                if (key.is<std::string>() && key.as<std::string>() == name)
                    next = &value;
        if (next == nullptr)
            return nullptr;
        at = next;
    }
    return at;
}

std::string absolutePath(const std::string& path) {
    std::string out = std::filesystem::absolute(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace morl::client
