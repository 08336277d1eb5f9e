#include "variables.h"

#include <cerrno>

#include "base/fd.h"
#include "base/syserror.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/scalar.h"

namespace morl::client {

namespace {

// The value of a node as a variable: plain scalars typed as YAML reads them, quoted and block
// scalars as text, mapping keys always as their text.
Result<yaml::Value> valueOf(const yaml::Parser& parser, yaml::NodeRef ref, const std::string& name,
                            std::size_t depth) {
    ref = parser.resolve(ref);
    if (depth > yaml::maxDepth)
        return Error{name + ":" + std::to_string(ref.node().line) + ": nested too deeply"};
    const yaml::Node& node = ref.node();
    switch (node.kind) {
    case yaml::NodeKind::scalar:
        if (node.style == yaml::ScalarStyle::plain && ref.tag().empty())
            return yaml::resolvePlain(ref.text());
        return yaml::Value(std::string(ref.text()));
    case yaml::NodeKind::sequence: {
        yaml::Sequence items;
        for (yaml::NodeRef item = ref.firstChild(); item; item = item.next()) {
            Result<yaml::Value> value = valueOf(parser, item, name, depth + 1);
            if (!value)
                return value.error();
            items.push_back(std::move(value).value());
        }
        return yaml::Value(std::move(items));
    }
    case yaml::NodeKind::mapping: {
        yaml::Mapping entries;
        for (yaml::NodeRef key = ref.firstChild(); key && key.next(); key = key.next().next()) {
            yaml::NodeRef k = parser.resolve(key);
            if (k.node().kind != yaml::NodeKind::scalar)
                return Error{name + ":" + std::to_string(k.node().line) +
                             ": a variable's name must be a text"};
            Result<yaml::Value> value = valueOf(parser, key.next(), name, depth + 1);
            if (!value)
                return value.error();
            std::string text(k.text());
            for (auto& [existing, old] : entries)
                if (existing.as<std::string>() == text)
                    return Error{name + ":" + std::to_string(k.node().line) + ": variable " + text +
                                 " is given twice"};
            entries.emplace_back(yaml::Value(std::move(text)), std::move(value).value());
        }
        return yaml::Value(std::move(entries));
    }
    case yaml::NodeKind::alias:
        break;
    }
    return Error{name + ":" + std::to_string(node.line) + ": an alias that names nothing"};
}

yaml::Value* entryOf(yaml::Mapping& mapping, const std::string& key) {
    for (auto& [k, v] : mapping)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &v;
    return nullptr;
}

// The facts are the machine's own: no layer may pretend otherwise.
Result<void> checkReserved(const yaml::Mapping& layer, const std::string& where) {
    for (const auto& [key, value] : layer)
        if (key.is<std::string>() && key.as<std::string>() == factsName)
            return Error{where + ": \"" + std::string(factsName) +
                         "\" holds the machine's facts and cannot be set as a variable"};
    return {};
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
        yaml::NodeRef root = parser.resolve({tree.value(), 0});
        const yaml::Node& node = root.node();
        // An empty document is an empty layer.
        if (node.kind == yaml::NodeKind::scalar && node.style == yaml::ScalarStyle::plain &&
            root.text().empty()) {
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

Result<yaml::Mapping> varsLayerOf(const yaml::Parser& parser, yaml::NodeRef ref,
                                  const std::string& name) {
    ref = parser.resolve(ref);
    if (ref.node().kind != yaml::NodeKind::mapping)
        return Error{name + ":" + std::to_string(ref.node().line) +
                     ": variables must be a mapping of names to values"};
    Result<yaml::Value> value = valueOf(parser, ref, name, 0);
    if (!value)
        return value.error();
    yaml::Mapping layer = std::move(value.value().as<yaml::Mapping>());
    if (Result<void> r = checkReserved(layer, name); !r)
        return r.error();
    return layer;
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
        parts.push_back(std::move(part));
        start = end + 1;
    }
    yaml::Value value(std::string(assignment.substr(equals + 1)));
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        yaml::Mapping level;
        level.emplace_back(yaml::Value(*part), std::move(value));
        value = yaml::Value(std::move(level));
    }
    yaml::Mapping layer = std::move(value.as<yaml::Mapping>());
    if (Result<void> r = checkReserved(layer, "--var " + std::string(assignment)); !r)
        return r.error();
    return layer;
}

Result<Variables> loadVariables(const VariableSources& sources) {
    Variables vars;
    if (!sources.projectVars.empty()) {
        Result<std::string> text = readWholeFile(sources.projectVars);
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
        Result<std::string> text = readWholeFile(file);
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

} // namespace morl::client
