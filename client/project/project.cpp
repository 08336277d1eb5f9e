#include "project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <unordered_map>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/planner.h"
#include "document_checks.h"
#include "documents/source_text.h"
#include "documents/yaml/parser.h"
#include "expansion.h"
#include "facts.h"
#include "ids.h"
#include "input_files.h"
#include "kind_tables.h"
#include "model/protocol.h"
#include "modules.h"
#include "sensitive.h"
#include "state/paths.h"
#include "state/state.h"
#include "templates.h"
#include "yaml_errors.h"

namespace morl::client {

namespace fs = std::filesystem;

namespace {

bool isYamlName(std::string_view name) {
    return name.ends_with(".yaml") || name.ends_with(".yml");
}

// The directory's path as the user wrote it, ready to have a file name appended.
std::string directoryPrefix(const std::string& dir) {
    std::string prefix = dir;
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix != "/")
        prefix += '/';
    return prefix;
}

Result<std::vector<std::string>> filesOfDirectory(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return systemError("open", dir, ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code statError;
        // Symbolic links count as what they point to; subdirectories are not entered.
        // vars.yaml and secrets.yaml hold the project's variables, morl.yaml its modules: no
        // documents.
        if (isYamlName(name) && name != projectVarsName && name != projectSecretsName &&
            name != projectFileName && !it->is_directory(statError))
            names.push_back(name);
    }
    if (ec)
        return systemError("read", dir, ec.value());
    // A project may be made of modules alone.
    std::error_code absent;
    if (names.empty() && !fs::exists(fs::path(dir) / projectFileName, absent))
        return Error{dir + ": no *.yaml or *.yml files in this directory"};
    std::sort(names.begin(), names.end());
    std::string prefix = directoryPrefix(dir);
    for (std::string& name : names)
        name = prefix + name;
    return names;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The deepest directory that holds every path given (a directory holds itself).
std::string commonDirectory(const std::vector<std::string>& paths) {
    std::optional<fs::path> common;
    for (const std::string& path : paths) {
        if (path == "-")
            continue;
        fs::path dir(absolutePath(path));
        if (!isDirectory(path))
            dir = dir.parent_path();
        if (!common) {
            common = dir;
            continue;
        }
        fs::path shared;
        for (auto a = common->begin(), b = dir.begin();
             a != common->end() && b != dir.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = shared;
    }
    return common ? absolutePath(common->string()) : "";
}

// The problems of one document that the daemon would fail on, or that would make the job
// ambiguous.
void checkDocument(const InputFile& file, std::size_t index, std::vector<std::string>& problems) {
    const Document& doc = file.docs[index];
    const DocumentOrigin& origin = file.origins[index];
    auto where = [&](std::string_view key) {
        std::string place = inputName(file.path);
        if (unsigned line = documentLine(file.content, origin.written, key))
            place.append(":").append(std::to_string(line));
        return place + ": document " + std::to_string(origin.written + 1) +
               (origin.copy.empty() ? "" : ", " + origin.copy);
    };
    if (doc.Kind.empty())
        problems.push_back(where("kind") + " has no kind");
    if (doc.ID.empty())
        problems.push_back(where("id") + " has no id");
    if (Result<void> r = checkIDCharacters("id", doc.ID); !r)
        problems.push_back(where("id") + ": " + r.error().text);
    if (doc.Kind == controlNamespace || doc.Kind.starts_with(std::string(controlNamespace) + "/"))
        problems.push_back(where("kind") + ": kind " + doc.Kind +
                           " belongs to the protocol's control namespace");
    std::string_view kind = doc.Kind;
    for (std::size_t start = 0; start <= kind.size();) {
        std::size_t slash = kind.find('/', start);
        std::size_t end = slash == std::string_view::npos ? kind.size() : slash;
        if (kind.substr(start, end - start) == "..") {
            problems.push_back(where("kind") + ": kind " + doc.Kind +
                               " has a \"..\" component, which the daemon refuses");
            break;
        }
        start = end + 1;
    }
}

// Lists fields in doc's "sensitive" field where its kind's table has one; a kind whose table
// has none, or that has no table here, could refuse a field it does not know, and is noted.
// Returns whether doc changed.
bool markSensitive(Document& doc, const std::set<std::string>& fields, DocumentChecks& checks) {
    if (fields.empty())
        return false;
    Result<const KindTable*> table =
        isKindName(doc.Kind) ? checks.kinds.table(doc.Kind) : Result<const KindTable*>(nullptr);
    if (!table || table.value() == nullptr || table.value()->field(sensitiveField) == nullptr) {
        checks.unmarked.insert(doc.Kind);
        return false;
    }
    addSensitiveFields(doc, fields);
    return true;
}

// The data chunk of a file: its bytes, led by a "---" line when its first document has none,
// so that it does not run together with the last document of the chunk before it in the
// daemon's buffer. A UTF-8 byte-order mark, which may only open a stream, is left out. plain
// receives whether the file is plain (see FirstDocument).
std::string chunkOf(std::string_view content, bool& plain) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (content.starts_with(bom))
        content.remove_prefix(bom.size());
    FirstDocument first = firstDocument(content);
    plain = first.plain;
    if (!first.exists)
        return {};
    std::string chunk = first.explicitStart ? "" : "---\n";
    chunk.append(content);
    return chunk;
}

// Whether files, joined as the daemon joins data chunks (each followed by a line feed) and
// read as one stream, give exactly their documents as read file by file: the same hashes, and
// the same presence of a blocks list, which the normalised form does not show.
bool readsAlike(const std::vector<const InputFile*>& files) {
    std::string buffer;
    for (const InputFile* file : files)
        if (!file->chunk.empty())
            buffer.append(file->chunk).push_back('\n');
    DocumentReader reader(buffer);
    for (const InputFile* file : files) {
        for (const Document& doc : file->docs) {
            Result<std::optional<Document>> next = reader.read();
            if (!next || !next.value() || declaresBlocks(*next.value()) != declaresBlocks(doc) ||
                hashDoc(normalisedForm(*next.value())) != doc.Hash)
                return false;
        }
    }
    Result<std::optional<Document>> rest = reader.read();
    return rest && !rest.value();
}

// The first file that does not read alike once joined to the one before it, or nullptr when
// the whole stream reads alike.
const InputFile* firstMisread(const std::vector<InputFile>& files) {
    std::vector<const InputFile*> all;
    for (const InputFile& file : files)
        all.push_back(&file);
    if (readsAlike(all))
        return nullptr;
    // Only now is it worth finding the culprit: chunks meet in pairs.
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t from = i == 0 ? 0 : i - 1;
        if (!readsAlike({all.begin() + from, all.begin() + i + 1}))
            return &files[i];
    }
    return &files.back();
}

} // namespace

std::vector<const Document*> Project::documents() const {
    std::vector<const Document*> all;
    for (const InputFile& file : files)
        for (const Document& doc : file.docs)
            all.push_back(&doc);
    return all;
}

Result<std::vector<std::string>> collectFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        if (path == "-") {
            files.push_back(path);
            continue;
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return Error{path + ": " + errnoText(errno)};
        if (!S_ISDIR(info.st_mode)) {
            files.push_back(path);
            continue;
        }
        Result<std::vector<std::string>> inside = filesOfDirectory(path);
        if (!inside)
            return inside.error();
        files.insert(files.end(), inside.value().begin(), inside.value().end());
    }
    return files;
}

Result<Project> collectProject(const ProjectArgs& args) {
    if (args.paths.empty())
        return Error{"no files or directories given"};
    Project project;
    std::size_t fromInput = std::count(args.paths.begin(), args.paths.end(), "-") +
                            std::count(args.varsFiles.begin(), args.varsFiles.end(), "-") +
                            std::count(args.secretFiles.begin(), args.secretFiles.end(), "-");
    if (fromInput > 1)
        return Error{"standard input (-) can be read once only: as documents, as a --vars-file "
                     "or as a --secrets-file"};
    bool standardInput = std::find(args.paths.begin(), args.paths.end(), "-") != args.paths.end();
    // A path that does not exist is named first: it is the mistake, whatever else is missing.
    for (const std::string& path : args.paths) {
        struct stat info {};
        if (path != "-" && ::stat(path.c_str(), &info) != 0)
            return Error{path + ": " + errnoText(errno)};
    }
    bool oneDirectory = args.paths.size() == 1 && isDirectory(args.paths.front());
    std::string directory = oneDirectory ? absolutePath(args.paths.front()) : "";
    if (args.project) {
        project.id = *args.project;
    } else if (oneDirectory) {
        project.id = fs::path(directory).filename().string();
        if (project.id.empty())
            return Error{"cannot name the project after " + directory + ": give --project"};
    } else if (!args.anonymous && standardInput) {
        return Error{"reading standard input (-) needs --project ID"};
    } else if (!args.anonymous) {
        return Error{"--project is required unless exactly one directory is given"};
    }
    if (!args.anonymous) {
        if (project.id.empty())
            return Error{"the project id must not be empty"};
        if (Result<void> r = checkIDCharacters("project id", project.id); !r)
            return r.error();
        if (Result<void> r = checkProjectID(project.id); !r)
            return r.error();
    }

    // The project directory is where its files are, never where the user happens to stand:
    // a directory that others can write (/tmp) must not lend the job its templates.
    if (args.pwd)
        project.pwd = absolutePath(*args.pwd);
    else if (oneDirectory)
        project.pwd = directory;
    else
        project.pwd = commonDirectory(args.paths);
    if (project.pwd.empty() && !args.anonymous)
        return Error{"reading standard input (-) alone needs --pwd DIR, the project directory "
                     "(--pwd . for the current one)"};

    project.sourceDir = args.sourceDir ? absolutePath(*args.sourceDir) : project.pwd;
    project.bundleDir = args.bundleDir ? absolutePath(*args.bundleDir) : "";
    std::string prefix = project.sourceDir.empty() ? "" : directoryPrefix(project.sourceDir);
    project.variables = {prefix.empty() ? "" : prefix + std::string(projectVarsName),
                         args.varsFiles, args.vars};
    project.variables.projectSecrets =
        prefix.empty() ? "" : prefix + std::string(projectSecretsName);
    project.variables.secretFiles = args.secretFiles;
    project.trust = processTrust(args.allowUnsafeProject);
    project.allowUnknownKinds = args.allowUnknownKinds;
    project.literal = args.literal;

    Result<std::vector<std::string>> paths = collectFiles(args.paths);
    if (!paths)
        return paths.error();
    for (std::string& path : paths.value()) {
        // The project's vars.yaml and secrets.yaml, named among the files (a shell's *.yaml),
        // are no documents.
        if (absolutePath(path) == project.variables.projectVars ||
            absolutePath(path) == project.variables.projectSecrets ||
            (!project.sourceDir.empty() &&
             absolutePath(path) ==
                 directoryPrefix(project.sourceDir) + std::string(projectFileName)))
            continue;
        project.files.push_back(InputFile{std::move(path), {}, {}, {}});
    }
    return project;
}

std::string inputName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

Result<std::string> readInput(const std::string& path) {
    return path == "-" ? readStandardInput() : readInputFile(path);
}

Result<void> readProject(Project& project) {
    std::vector<std::string> problems;
    bool allPlain = true;
    for (const std::string& dir : {project.sourceDir, project.pwd}) {
        // The scripts' directory of a fleet run's remote side may not be there yet.
        if (dir.empty() || (dir != project.sourceDir && !isDirectory(dir)))
            continue;
        if (Result<void> r = checkUnchangeable(project.trust, dir, "project directory"); !r)
            return r.error();
    }
    project.variables.trust = &project.trust;
    Result<Variables> vars = loadVariables(project.variables);
    if (!vars)
        return vars.error();
    project.carriedVariables = vars.value().carried;
    // A shorter value would hide too much else of every line ("on", "80").
    for (const std::string& value : vars.value().sensitiveValues)
        if (value.size() >= sensitiveMinBytes)
            project.sensitiveValues.push_back(value);
    // The facts are gathered once, when first a tag or a condition needs them.
    std::optional<yaml::Mapping> facts;
    auto factsOnce = [&facts] {
        if (!facts)
            facts = factsMapping(gatherFacts());
        return *facts;
    };
    Renderer renderer(std::move(vars.value().values), factsOnce, vars.value().sensitivePaths);
    TemplateFiles templates{project.sourceDir.empty() ? project.pwd : project.sourceDir,
                            &project.trust};
    KindCatalogue kinds(kindTableDirectories(),
                        project.entitiesDir.empty() ? Paths{}.entitiesDir : project.entitiesDir);
    DocumentChecks checks{kinds, project.allowUnknownKinds};
    // Reads one file's documents and renders them; instance: the module instance it belongs
    // to, "" for the project's own. Returns whether what is sent differs from the file.
    auto readFile = [&](InputFile& file, Renderer& values, const TemplateFiles& files,
                        const std::string& instance) {
        if (file.path != "-") {
            if (Result<void> r =
                    checkUnchangeable(project.trust, absolutePath(file.path),
                                      instance.empty() ? "project file" : "module file");
                !r) {
                problems.push_back(r.error().text);
                return false;
            }
        }
        Result<std::string> content = readInput(file.path);
        if (!content) {
            problems.push_back(content.error().text);
            return false;
        }
        file.content = std::move(content).value();
        DocumentReader reader(file.content);
        std::vector<Document> read;
        for (;;) {
            Result<std::optional<Document>> next = reader.read();
            if (!next) {
                std::string described =
                    describeYamlError(inputName(file.path), file.content, next.error());
                std::string_view text = described;
                // One problem a line, as the reader may list several.
                while (!text.empty()) {
                    std::size_t end = text.find('\n');
                    problems.emplace_back(text.substr(0, end));
                    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                }
                break;
            }
            if (!next.value())
                break;
            Document& doc = *next.value();
            doc.Hash = hashDoc(normalisedForm(doc));
            read.push_back(std::move(doc));
        }
        bool plain = true;
        if (!read.empty())
            file.chunk = chunkOf(file.content, plain);
        allPlain = allPlain && plain;

        // The documents as written, beside the documents as read: where each value stands,
        // and which values are literal.
        yaml::Parser written(file.content);
        bool changed = !instance.empty(); // a module's ids are prefixed
        const std::string inInstance = instance.empty() ? "" : "instance " + instance;
        for (std::size_t i = 0; i < read.size(); ++i) {
            Result<const yaml::Tree*> tree = written.next();
            if (!tree || tree.value() == nullptr)
                break; // cannot be: the reader read the same text
            DocumentSource source{inputName(file.path), file.content, &written,
                                  written.resolve({tree.value(), 0}), inInstance};
            const unsigned idLine = keyLine(tree.value(), "id");
            if (project.literal) {
                file.docs.push_back(std::move(read[i]));
                file.origins.push_back({i, inInstance, idLine});
                checkDocument(file, file.docs.size() - 1, problems);
                continue;
            }
            Result<Expansion> expansion = expansionOf(source, values);
            if (!expansion) {
                problems.push_back(expansion.error().text);
                continue;
            }
            // "when" and "each" are the client's: the copies are sent without them.
            changed = changed || expansion.value().annotated;
            for (const DocumentCopy& copy : expansion.value().copies) {
                source.copy = inInstance.empty() || copy.label.empty()
                                  ? inInstance + copy.label
                                  : inInstance + ", " + copy.label;
                Result<bool> kept = keeps(expansion.value(), copy, values, source);
                if (!kept)
                    problems.push_back(kept.error().text);
                if (!kept || !kept.value())
                    continue;
                Document doc;
                if (copy.item != nullptr)
                    doc = read[i];
                else
                    doc = std::move(read[i]);
                yaml::Value index;
                Bindings bindings = bindingsOf(copy, index);
                Rendering rendering{copy.item != nullptr ? &bindings : nullptr};
                changed =
                    renderDocument(doc, source, values, files, problems, &rendering) || changed;
                changed = markSensitive(doc, rendering.sensitiveFields, checks) || changed;
                // The kind reads a source from the project directory on the machine, which
                // holds no module.
                if (!instance.empty() && doc.Raw)
                    for (const auto& [key, value] : *doc.Raw)
                        if (key.is<std::string>() && key.as<std::string>() == "source")
                            problems.push_back(
                                placeOf(source,
                                        writtenMember(written, writtenRoot(source), "source")) +
                                "a module's file takes its bytes with template (template: "
                                "!literal FILE sends them unrendered), not source");
                file.docs.push_back(std::move(doc));
                file.origins.push_back({i, source.copy, idLine});
                checkDocument(file, file.docs.size() - 1, problems);
                checkDocumentFields(file.docs.back(), source, files, checks, problems);
            }
        }
        return changed;
    };
    // What is sent for a file once its documents changed.
    auto resend = [](InputFile& file) {
        file.chunk.clear();
        for (Document& doc : file.docs) {
            doc.Hash = hashDoc(normalisedForm(doc));
            appendDocument(file.chunk, doc);
        }
    };
    std::vector<ModuleInstance> instances;
    if (!project.literal && !project.sourceDir.empty()) {
        std::optional<BundledModules> bundled;
        if (!project.bundleDir.empty()) {
            Result<BundledModules> places = readModulePlaces(project.bundleDir, project.trust);
            if (!places)
                return places.error();
            bundled = std::move(places).value();
        }
        Result<std::vector<ModuleInstance>> read =
            readModules(project.sourceDir, vars.value().beneathAssigned, project.trust,
                        bundled ? &*bundled : nullptr);
        if (!read)
            return read.error();
        instances = std::move(read).value();
        for (const ModuleInstance& instance : instances)
            project.moduleDirs.emplace(instance.name, instance.dir);
        // A module's file named among the project's (as a fleet run's remote side is given
        // every file it reads) is read as its instances' only.
        std::set<std::string> ofModules;
        for (const ModuleInstance& instance : instances)
            for (const std::string& path : instance.files)
                ofModules.insert(absolutePath(path));
        std::erase_if(project.files, [&](const InputFile& file) {
            return file.path != "-" && ofModules.contains(absolutePath(file.path));
        });
    }
    for (InputFile& file : project.files) {
        std::size_t before = problems.size();
        if (readFile(file, renderer, templates, "") && problems.size() == before)
            resend(file);
    }
    for (ModuleInstance& instance : instances) {
        yaml::Mapping values = std::move(instance.values);
        mergeLayer(values, vars.value().assigned);
        Renderer own(std::move(values), factsOnce, vars.value().sensitivePaths);
        TemplateFiles files{instance.dir, &project.trust};
        std::size_t before = problems.size();
        std::size_t first = project.files.size();
        for (std::string& path : instance.files) {
            project.files.push_back(InputFile{std::move(path), {}, {}, {}});
            readFile(project.files.back(), own, files, instance.name);
        }
        if (problems.size() != before)
            continue;
        std::vector<Document*> docs;
        for (std::size_t f = first; f < project.files.size(); ++f)
            for (Document& doc : project.files[f].docs)
                docs.push_back(&doc);
        prefixInstance(docs, instance.name);
        for (std::size_t f = first; f < project.files.size(); ++f)
            resend(project.files[f]);
    }
    project.notes = uncheckedNotes(checks);
    if (checks.refusedKinds)
        problems.push_back("a kind that only the machines the project is sent to have needs "
                           "--allow-unknown-kinds, which sends its documents unchecked");
    // Plain files, each chunk opening with its own "---" line, read alike whether alone or
    // joined; any other file is checked in the stream the daemon will read.
    if (problems.empty() && !allPlain) {
        if (const InputFile* file = firstMisread(project.files))
            problems.push_back(inputName(file->path) +
                               ": its documents read differently once the daemon joins the "
                               "files into one stream; make the file stand alone (UTF-8, "
                               "starting with a \"---\" line)");
    }

    // Two documents with one id would both be applied against the same stored document.
    std::unordered_map<std::string_view, std::pair<const InputFile*, std::size_t>> seen;
    for (const InputFile& file : project.files) {
        for (std::size_t i = 0; i < file.docs.size(); ++i) {
            const std::string& id = file.docs[i].ID;
            if (id.empty())
                continue;
            auto [it, added] = seen.try_emplace(id, &file, i);
            if (added)
                continue;
            const InputFile& first = *it->second.first;
            const DocumentOrigin& was = first.origins[it->second.second];
            // Two items of one loop: the id does not tell them apart.
            bool sameLoop = &first == &file && was.written == file.origins[i].written;
            problems.push_back("duplicate id " + id + ": " + originOf(first, it->second.second) +
                               " and " + originOf(file, i) +
                               (sameLoop ? " (the id of a document with \"each\" must use "
                                           "{{item}})"
                                         : ""));
        }
    }
    if (problems.empty())
        return {};
    std::string text;
    for (const std::string& problem : problems)
        text += (text.empty() ? "" : "\n") + problem;
    return Error{text};
}

std::vector<std::string> kindWarnings(const Project& project, const std::string&) {
    return project.notes;
}

std::string originOf(const InputFile& file, std::size_t index) {
    const DocumentOrigin& origin = file.origins[index];
    std::string text = inputName(file.path);
    if (unsigned line =
            origin.idLine ? origin.idLine : documentLine(file.content, origin.written, "id"))
        text.append(":").append(std::to_string(line));
    return origin.copy.empty() ? text : text + ", " + origin.copy;
}

std::unordered_map<const Document*, std::string> originsOf(const Project& project) {
    std::unordered_map<const Document*, std::string> origins;
    for (const InputFile& file : project.files)
        for (std::size_t i = 0; i < file.docs.size() && i < file.origins.size(); ++i)
            if (!file.origins[i].copy.empty())
                origins.emplace(&file.docs[i], originOf(file, i));
    return origins;
}

unsigned documentLine(const std::string& content, std::size_t index, std::string_view key) {
    yaml::Parser parser(content);
    const yaml::Tree* tree = yaml::documentAt(parser, index);
    return tree == nullptr ? 0 : keyLine(tree, key);
}

unsigned keyLine(const yaml::Tree* tree, std::string_view key) {
    yaml::NodeRef root{tree, 0};
    if (root.node().kind == yaml::NodeKind::mapping) {
        for (yaml::NodeRef k = root.firstChild(); k; k = k.next().next()) {
            if (k.node().kind == yaml::NodeKind::scalar && k.text() == key)
                return k.node().line;
            if (!k.next())
                break;
        }
    }
    return root.node().line;
}

} // namespace morl::client
