#include "variables.h"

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

    Result<yaml::Value> resolved(yaml::NodeRef ref, std::size_t depth) {
        if (depth > yaml::maxDepth)
            return Error{at(ref) + "nested too deeply"};
        const yaml::Node& node = ref.node();
        switch (node.kind) {
        case yaml::NodeKind::scalar:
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

Result<std::vector<yaml::Mapping>> readVarsLayers(std::string_view text, const std::string& name) {
    std::vector<yaml::Mapping> layers;
    yaml::Parser parser(text);
    for (;;) {
        Result<const yaml::Tree*> tree = parser.next();
        if (!tree)
            return Error{name + ": " + tree.error().text};
        if (tree.value() == nullptr)
            return layers;
        yaml::NodeRef root{tree.value(), 0};
        const yaml::Node& node = parser.resolve(root).node();
        // An empty document is an empty layer.
        if (node.kind == yaml::NodeKind::scalar && node.style == yaml::ScalarStyle::plain &&
            parser.resolve(root).text().empty()) {
            layers.emplace_back();
            continue;
        }
        if (node.kind != yaml::NodeKind::mapping)
            return Error{name + ":" + std::to_string(node.line) +
                         ": variables must be a mapping of names to values"};
        Result<yaml::Mapping> layer = varsLayerOf(parser, root, name);
        if (!layer)
            return layer.error();
        layers.push_back(std::move(layer).value());
    }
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
    std::size_t equals = assignment.find('=');
    if (equals == std::string_view::npos)
        return Error{"--var " + std::string(assignment) + ": expected NAME=VALUE"};
    std::string_view name = assignment.substr(0, equals);
    std::vector<std::string> parts;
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
        if (!text || !rest || rest.value() != nullptr)
            return Error{"--var " + std::string(assignment) +
                         ": a VALUE that starts with a quote must be one quoted YAML text"};
        value = yaml::Value(std::move(*text));
    }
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
    if (!sources.projectVars.empty()) {
        if (Result<void> r = checkUnchangeable(trust, sources.projectVars, "vars file"); !r)
            return r.error();
        Result<std::string> text = readInputFile(sources.projectVars);
        if (text) {
            Result<std::vector<yaml::Mapping>> layers =
                readVarsLayers(text.value(), sources.projectVars);
            if (!layers)
                return layers.error();
            for (const yaml::Mapping& layer : layers.value())
                mergeLayer(vars.values, layer);
        } else if (text.error().errnum != ENOENT) {
            return text.error();
        }
    }
    auto carry = [&](const yaml::Mapping& layer) {
        vars.carried += "---\n";
        yaml::appendEntries(vars.carried, layer, 0);
        mergeLayer(vars.values, layer);
    };
    for (const std::string& file : sources.files) {
        if (Result<void> r = checkUnchangeable(trust, absolutePath(file), "vars file"); !r)
            return r.error();
        Result<std::string> text = readInputFile(file);
        if (!text)
            return text.error();
        Result<std::vector<yaml::Mapping>> layers = readVarsLayers(text.value(), file);
        if (!layers)
            return layers.error();
        for (const yaml::Mapping& layer : layers.value())
            carry(layer);
    }
    for (const yaml::Mapping& layer : sources.inventory)
        carry(layer);
    for (const std::string& assignment : sources.assignments) {
        Result<yaml::Mapping> layer = assignmentLayer(assignment);
        if (!layer)
            return layer.error();
        carry(layer.value());
    }
    return vars;
}

std::string absolutePath(const std::string& path) {
    std::string out = std::filesystem::absolute(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace morl::client
