/*
 * Turns a project's morl.yaml into a flat list of module instances, and handles the places file
 * and the id prefixes that go with them. ModuleReader::read parses one morl.yaml and hands each
 * list item to instance, which finds the module's directory, merges its variables, collects its
 * files and calls read again on that directory. The two recurse over shared lists: the instances
 * made so far, the names taken and the directories being read. The first error ends the whole run.
 * For a bundle, readModulePlaces has to run first, as readModules takes its result; prefixInstance
 * works on documents already parsed.
 */
#include "modules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "input_files.h"
#include "project.h"
#include "variables.h"

namespace morl::client {

namespace {

namespace fs = std::filesystem;

// The check comes before an instance is added, so 1000 are accepted and the next is refused. A
// chain of modules that each use the next one twice makes 2 + 4 + 8 + ... instances: 510 after
// eight levels, 1022 after nine, so the ninth level is cut off.
constexpr std::size_t maxInstances = 1000;

std::string at(const std::string& file, yaml::NodeRef node) {
    return file + ":" + std::to_string(node.node().line) + ": ";
}

// An instance's name: one id part, no "/" (nested names are joined with one).
bool isInstanceName(std::string_view name) {
    // Both dot names consist of allowed characters, so the test below would let them through.
    if (name.empty() || name == "." || name == "..")
        return false;
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// The layers of a module's defaults.yaml merged; a module may have none.
Result<yaml::Mapping> defaultsOf(const std::string& dir, const Trust& trust) {
    std::string path = dir + "/" + std::string(moduleDefaultsName);
    yaml::Mapping values;
    if (Result<void> r = checkUnchangeable(trust, path, "module defaults"); !r)
        return r.error();
    Result<std::string> text = readInputFile(path);
    // A missing file gives the empty mapping as a success; another read failure is passed on.
    if (!text)
        return text.error().errnum == ENOENT ? Result<yaml::Mapping>(values) : text.error();
    Result<std::vector<yaml::Mapping>> layers = readVarsLayers(text.value(), path);
    if (!layers)
        return layers.error();
    // Layers are merged in the order of the file, a later one over those before it.
    for (const yaml::Mapping& layer : layers.value())
        mergeLayer(values, layer);
    return values;
}

// One reader serves one readModules call, since its lists are never reset. It keeps a reference to
// trust and the pointer to bundled, so both must outlive it.
class ModuleReader {
public:
    ModuleReader(const Trust& trust, const BundledModules* bundled)
        : trust_(trust), bundled_(bundled) {}

    // In depth-first order: an instance stands before those its module uses, and these before its
    // next sibling.
    std::vector<ModuleInstance> instances;

    // dir: the directory whose morl.yaml is read; prefix: the name of its instance, "" for the
    // project itself.
    Result<void> read(const std::string& dir, const yaml::Mapping& outer,
                      const std::string& prefix) {
        std::string file = dir + "/" + std::string(projectFileName);
        if (Result<void> r = checkUnchangeable(trust_, file, "project file"); !r)
            return r.error();
        Result<std::string> text = readInputFile(file);
        // This is where the recursion normally ends: a directory without a morl.yaml uses no
        // modules.
        if (!text)
            return text.error().errnum == ENOENT ? Result<void>() : text.error();
        yaml::Parser parser(text.value());
        Result<const yaml::Tree*> tree = parser.next();
        if (!tree)
            return Error{file + ": " + tree.error().text};
        if (tree.value() == nullptr)
            return {};
        yaml::NodeRef root = parser.resolve({tree.value(), 0});
        // An empty scalar as the root counts as an empty file, while an empty mapping goes on to
        // the error below, as it sets no list.
        if (root.node().kind == yaml::NodeKind::scalar && root.text().empty())
            return {};
        yaml::NodeRef list;
        if (root.node().kind == yaml::NodeKind::mapping) {
            // The children of a mapping alternate between key and value, so the loop moves two
            // nodes at a time.
            for (yaml::NodeRef k = root.firstChild(); k && k.next(); k = k.next().next()) {
                if (parser.resolve(k).text() != "modules")
                    return Error{at(file, k) + "unknown key " + std::string(k.text()) +
                                 " (a project file holds modules)"};
                list = parser.resolve(k.next());
            }
        }
        if (!list || list.node().kind != yaml::NodeKind::sequence)
            return Error{at(file, root) + "expected modules: a list of modules, each with "
                                          "name, source and maybe vars"};
        for (yaml::NodeRef item = list.firstChild(); item; item = item.next())
            if (Result<void> r = instance(parser, parser.resolve(item), file, dir, outer, prefix);
                !r)
                return r;
        return {};
    }

private:
    const Trust& trust_;
    const BundledModules* bundled_;
    // Holds the ancestors of the instance being read, not all directories seen, so two siblings
    // may share a module. The project's own directory is not on it: a module that leads back there
    // is refused when it is reached the second time.
    std::vector<std::string> stack_; // the modules' directories being read, outermost first
    // Full names, "shop/db" rather than "db", so the same short name may be used under different
    // instances.
    std::vector<std::string> names_;

    Result<void> instance(yaml::Parser& parser, yaml::NodeRef item, const std::string& file,
                          const std::string& dir, const yaml::Mapping& outer,
                          const std::string& prefix) {
        if (item.node().kind != yaml::NodeKind::mapping)
            return Error{at(file, item) + "a module is a mapping with name, source and maybe vars"};
        std::string name, source;
        yaml::NodeRef varsNode;
        for (yaml::NodeRef k = item.firstChild(); k && k.next(); k = k.next().next()) {
            std::string_view key = parser.resolve(k).text();
            yaml::NodeRef value = parser.resolve(k.next());
            // A name or source whose value is a list or mapping matches no branch below and ends
            // in the last one, which is why that message also says "or no text".
            bool scalar = value.node().kind == yaml::NodeKind::scalar;
            if (key == "name" && scalar)
                name = value.text();
            else if (key == "source" && scalar)
                source = value.text();
            else if (key == "vars")
                varsNode = k.next();
            else
                return Error{at(file, k) + "unknown key or no text: " + std::string(key) +
                             " (a module has name, source and vars)"};
        }
        if (!isInstanceName(name))
            return Error{at(file, item) + "a module needs a name of letters, digits, \"_\", "
                                          "\"-\" and \".\" (its ids become NAME/ID)"};
        // prefix is empty or ends in "/": "shop/" and "db" give "shop/db", which then becomes the
        // prefix "shop/db/" for the modules that db uses.
        std::string full = prefix + name;
        if (std::find(names_.begin(), names_.end(), full) != names_.end())
            return Error{at(file, item) + "instance " + full + " is named twice"};
        names_.push_back(full);
        if (source.empty() || source.front() == '/')
            return Error{at(file, item) + "instance " + full + ": source " + source +
                         " must be a path relative to " + dir};
        // A source counts from the directory of the morl.yaml that names it, so a nested module's
        // sources start at that module, not at the project.
        std::string moduleDir = absolutePath(dir + "/" + source);
        if (bundled_ != nullptr) {
            // A bundle holds nothing but what it carries: never a path out of it.
            auto place = bundled_->places.find(full);
            // A place given by the bundle wins over the source. Without one, the source's
            // directory must be the root or below it; the "/" added before comparing keeps /tmp/b2
            // from passing as a part of /tmp/b.
            if (place != bundled_->places.end())
                moduleDir = absolutePath(bundled_->root + "/" + place->second);
            else if (moduleDir != bundled_->root && !moduleDir.starts_with(bundled_->root + "/"))
                return Error{at(file, item) + "instance " + full + ": source " + source +
                             " leads outside the bundle, which carries no module for it"};
        }
        struct stat info {};
        if (::stat(moduleDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return Error{at(file, item) + "instance " + full + ": source " + source +
                         " is no module directory (" + moduleDir + ")"};
        // Without this, modules that use each other would recurse until the instance bound. With
        // /p/a and /p/b being read and /p/a met again, the message shows "/p/a -> /p/b -> /p/a".
        if (std::find(stack_.begin(), stack_.end(), moduleDir) != stack_.end()) {
            std::string cycle;
            for (const std::string& d : stack_)
                cycle += d + " -> ";
            return Error{at(file, item) + "instance " + full +
                         ": modules use each other: " + cycle + moduleDir};
        }
        if (Result<void> r = checkUnchangeable(trust_, moduleDir, "module directory"); !r)
            return r.error();
        // Modules that use others twice over double at each level: a bound keeps a project of
        // a few files from standing for millions of documents.
        if (instances.size() >= maxInstances)
            return Error{at(file, item) + "instance " + full + ": more than " +
                         std::to_string(maxInstances) + " module instances"};
        ModuleInstance made{full, moduleDir, {}, {}};
        Result<yaml::Mapping> defaults = defaultsOf(moduleDir, trust_);
        if (!defaults)
            return defaults.error();
        // The order of the merges sets the precedence, weakest first. With port 80 in the
        // defaults, 8080 in outer and 9090 in the instance's vars, the result is 9090; without
        // vars it is 8080.
        made.values = std::move(defaults).value();
        mergeLayer(made.values, outer);
        if (varsNode) {
            Result<yaml::Mapping> vars = varsLayerOf(parser, varsNode, file);
            if (!vars)
                return vars.error();
            mergeLayer(made.values, vars.value());
        }
        Result<std::vector<std::string>> files = collectFiles({moduleDir});
        if (!files)
            return files.error();
        // Named as the project's own files are: from the current directory when beneath it.
        std::error_code noCurrent;
        // If the current directory cannot be told, or is the root, the paths stay as collected.
        // Otherwise, with /p as current, /p/shop/a.yaml becomes shop/a.yaml, while /q/a.yaml would
        // become ../q/a.yaml and so keeps its full path.
        fs::path current = fs::current_path(noCurrent);
        for (std::string& path : files.value()) {
            if (fs::path(path).filename() == moduleDefaultsName)
                continue;
            fs::path relative = fs::path(path).lexically_relative(current);
            bool beneath = !noCurrent && current != current.root_path() && !relative.empty() &&
                           *relative.begin() != "..";
            made.files.push_back(beneath ? relative.string() : std::move(path));
        }
        // A copy, because made is moved away next, and a reference into instances would dangle
        // once the nested read makes that vector grow.
        yaml::Mapping values = made.values;
        instances.push_back(std::move(made));
        stack_.push_back(moduleDir);
        Result<void> nested = read(moduleDir, values, full + "/");
        // Taken off before the result is looked at, so the stack is back as it was for the next
        // sibling.
        stack_.pop_back();
        return nested;
    }
};

} // namespace

Result<std::vector<ModuleInstance>> readModules(const std::string& dir, const yaml::Mapping& outer,
                                                const Trust& trust, const BundledModules* bundled) {
    ModuleReader reader(trust, bundled);
    if (Result<void> r = reader.read(dir, outer, ""); !r)
        return r.error();
    return std::move(reader.instances);
}

std::string modulePlacesText(const std::map<std::string, std::string>& places) {
    yaml::Mapping mapping;
    // The map is walked in key order, so the same places give the same text.
    for (const auto& [instance, place] : places)
        mapping.emplace_back(instance, place);
    std::string text;
    yaml::appendEntries(text, mapping, 0);
    return text;
}

Result<BundledModules> readModulePlaces(const std::string& root, const Trust& trust) {
    BundledModules bundled{root, {}};
    std::string file = root + "/" + std::string(modulePlacesName);
    if (Result<void> r = checkUnchangeable(trust, file, "module places"); !r)
        return r.error();
    Result<std::string> text = readInputFile(file);
    // No file means no places, but a file without a document in it is an error below.
    if (!text)
        return text.error().errnum == ENOENT ? Result<BundledModules>(bundled) : text.error();
    yaml::Parser parser(text.value());
    Result<const yaml::Tree*> tree = parser.next();
    if (!tree)
        return Error{file + ": " + tree.error().text};
    yaml::NodeRef map =
        tree.value() != nullptr ? parser.resolve({tree.value(), 0}) : yaml::NodeRef();
    if (!map || map.node().kind != yaml::NodeKind::mapping)
        return Error{file + ": expected a mapping of instances to their modules' directories"};
    for (yaml::NodeRef k = map.firstChild(); k && k.next(); k = k.next().next()) {
        yaml::NodeRef key = parser.resolve(k), value = parser.resolve(k.next());
        if (key.node().kind != yaml::NodeKind::scalar ||
            value.node().kind != yaml::NodeKind::scalar)
            return Error{at(file, k) + "expected an instance and its module's directory"};
        std::string place(value.text());
        // Judged by components, without looking at the disk: "mods/site" and "a..b" pass, while
        // "", "/etc" and "mods/../site" are refused, the last although it would stay inside.
        bool inside = !place.empty() && place.front() != '/';
        for (const fs::path& part : fs::path(place))
            inside = inside && part != "..";
        if (!inside)
            return Error{at(file, k) + "instance " + std::string(key.text()) + ": " + place +
                         " is no place inside the bundle"};
        // emplace keeps the first place if a key comes again.
        bundled.places.emplace(key.text(), std::move(place));
    }
    return bundled;
}

void prefixInstance(std::vector<Document*>& docs, const std::string& name) {
    // The ids are copied before the loop below changes them, because triggers and blocks are
    // written with the ids as they were. A second call for the same documents would add the prefix
    // twice.
    std::vector<std::string> own;
    for (const Document* doc : docs)
        own.push_back(doc->ID);
    // With the id "site-conf" in instance shop, the entry "site" matches and becomes "shop/site",
    // which is still a prefix of "shop/site-conf". The entry "db/main" matches nothing here and
    // stays.
    auto namesOwn = [&](const std::string& entry) {
        return std::any_of(own.begin(), own.end(),
                           [&](const std::string& id) { return id.starts_with(entry); });
    };
    for (Document* doc : docs) {
        doc->ID = name + "/" + doc->ID;
        for (auto* list : {&doc->Annotations.Triggers, &doc->Annotations.Blocks})
            if (*list)
                for (std::string& entry : **list)
                    if (namesOwn(entry))
                        entry = name + "/" + entry;
    }
}

} // namespace morl::client
