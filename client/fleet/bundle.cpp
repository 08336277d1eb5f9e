/*
 * Packs a project's files into a tar archive held in memory, and unpacks such an archive into a
 * directory. bundleFiles chooses what travels: it sets up one Tree per directory, the project's
 * first, and gathers files from the YAML list, the walk of each tree and the documents' sources
 * into one map keyed by bundle name. writeBundle then streams the chosen files through libarchive
 * into an Output that enforces the byte limit. extractBundle reads through an Input that counts
 * what arrives, checks each entry before the disk writer sees it, and drains the input to its end.
 */
#include "bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/project/input_files.h"
#include "client/project/modules.h"

namespace morl::client {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Only an exact multiple of 1 MiB is shown in MiB, so that no limit is ever rounded in a message:
// 268435456 gives "256 MiB", while 1048577 gives "1048577 bytes".
std::string sizeText(std::uint64_t bytes) {
    if (bytes % (std::uint64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string archiveError(archive* a) {
    // libarchive returns null when no error text was recorded, and a std::string must not be built
    // from null.
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// The cast to unsigned char matters where char is signed: a UTF-8 byte such as 0xC3 would
// otherwise be negative, compare below 0x20 and have every accented name refused.
bool holdsControl(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The name of path inside root (both absolute and clean), or nullopt when it lies outside.
std::optional<std::string> nameInside(const std::string& root, const fs::path& path) {
    // The test is on the text alone and resolves no links; callers that care where a link leads
    // also ask beneath. For root "/a/b", "/a/b/c/../d" gives "d".
    std::string full = path.lexically_normal().string();
    // The slash at the end keeps a sibling out: "/a/bc" starts with "/a/b" but not with "/a/b/".
    // The root "/" already ends in one.
    std::string prefix = root == "/" ? "/" : root + "/";
    // The root itself, with or without a trailing slash, has no name inside and counts as outside.
    if (!full.starts_with(prefix) || full.size() == prefix.size())
        return std::nullopt;
    return full.substr(prefix.size());
}

// The text of a document's top-level "source" field, when it has one.
const std::string* sourceOf(const Document& doc) {
    // The result points into the document's own tree, so it is good only while doc lives. A
    // "source" that is not a string is treated as absent.
    if (!doc.Raw)
        return nullptr;
    for (const auto& [key, value] : *doc.Raw)
        if (key.is<std::string>() && key.as<std::string>() == "source" && value.is<std::string>())
            return &value.as<std::string>();
    return nullptr;
}

// What path (relative) is, opened beneath the project directory root: nullopt when it leads
// outside, else its stat (st_mode 0 when it cannot be opened at all, a dangling link).
std::optional<struct stat> beneath(int root, const std::string& path) {
    // O_PATH yields a descriptor for fstat without opening the file for reading, so an unreadable
    // file can still be judged and a FIFO does not block.
    Fd fd = openBeneath(root, path, O_PATH);
    struct stat info {};
    // EXDEV is how openBeneath reports a path that leaves root. Other failures give a zeroed stat,
    // whose mode passes no S_ISREG test, so callers must tell "leads out" (nullopt) from "nothing
    // usable there" (mode 0).
    if (!fd.valid())
        return errno == EXDEV ? std::nullopt : std::optional<struct stat>(info);
    if (::fstat(fd.get(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// what: "project" or "module", the directory that nothing is sent from outside of.
std::string leadsOut(const std::string& what, const std::string& root, const char* whose) {
    return what + " leads outside the " + whose + " directory " + root +
           ", and nothing outside it is ever sent: remove the link, or copy what it names into "
           "the " +
           whose;
}

// Collects the archive in memory for writeOutput. tooLarge outlives the failed libarchive call,
// which lets writeBundle report the limit rather than a library error.
struct Output {
    std::string bytes;
    std::uint64_t max = 0;
    bool tooLarge = false;
};

la_ssize_t writeOutput(archive* a, void* data, const void* buffer, size_t length) {
    Output& out = *static_cast<Output*>(data);
    // The count covers headers and padding as well as file data, since it is taken on what
    // libarchive hands over. Reaching max exactly is allowed; the piece that would pass it is not
    // stored.
    if (out.bytes.size() + length > out.max) {
        out.tooLarge = true;
        archive_set_error(a, EFBIG, "the bundle is too large");
        return -1;
    }
    out.bytes.append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Adds one file, read in pieces, to the archive.
Result<void> addBytes(archive* writer, const BundleFile& file) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    // Content made by the client has no file to take attributes from, so it gets a fixed mode,
    // readable by its owner only, and no modification time.
    archive_entry_set_pathname(entry.get(), file.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.bytes->size()));
    // A short count from archive_write_data is an error as well as a negative one. Empty content
    // passes, because 0 bytes written equals the size 0.
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK ||
        archive_write_data(writer, file.bytes->data(), file.bytes->size()) !=
            static_cast<la_ssize_t>(file.bytes->size()))
        return Error{archiveError(writer)};
    return {};
}

Result<void> addFile(archive* writer, const BundleFile& file) {
    // Made content has only a label in path, so it must branch off before anything is opened.
    if (file.bytes)
        return addBytes(writer, file);
    Fd in;
    if (file.beneath.empty()) {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test
        // below then turns it away. Reads of regular files are unaffected.
        in.reset(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } else {
        // The path is resolved again here, beneath the same directory, because links may have
        // changed since bundleFiles made its choice. For a module's file the name holds the bundle
        // prefix, which does not exist on disk, so within is opened instead.
        Fd root(::open(file.beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.valid())
            in = openBeneath(root.get(), file.within.empty() ? file.name : file.within,
                             O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (!in.valid() && errno == EXDEV)
            return Error{
                leadsOut(file.path, file.beneath, file.within.empty() ? "project" : "module")};
    }
    // The size, mode and time come from the open descriptor, not from the path, so they describe
    // the very file that is read below.
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0)
        return systemError("open", file.path, errno);
    if (!S_ISREG(info.st_mode))
        return Error{file.path + ": not a regular file"};
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), file.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // The mask drops the set-id and sticky bits and write access for group and others: 04775
    // becomes 0755, and 0664 becomes 0644.
    archive_entry_set_perm(entry.get(), info.st_mode & 0755);
    archive_entry_set_size(entry.get(), info.st_size);
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return Error{archiveError(writer)};
    std::vector<char> buffer(1 << 16);
    // The header has already promised st_size bytes, so exactly that many must follow. A file of
    // 150000 bytes goes out in pieces of at most 65536, 65536 and 18928. Bytes appended after the
    // fstat are not sent, and a file that ends early is an error.
    off_t left = info.st_size;
    while (left > 0) {
        ssize_t n = ::read(in.get(), buffer.data(),
                           static_cast<std::size_t>(std::min<off_t>(left, buffer.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemError("read", file.path, errno);
        if (n == 0)
            return Error{file.path + ": the file shrank while it was read"};
        if (archive_write_data(writer, buffer.data(), static_cast<std::size_t>(n)) != n)
            return Error{archiveError(writer)};
        left -= n;
    }
    return {};
}

// The bundle's input as libarchive reads it, counted, so that the limit holds for the bytes
// that arrive whatever the entries claim.
struct Input {
    int fd = -1;
    std::uint64_t total = 0;
    std::uint64_t max = 0; // no more than this may arrive
    // The outcome flags are read by extractBundle after libarchive has failed or finished:
    // tooLarge and readError say why next returned false, and ended says that a read returned 0.
    bool tooLarge = false;
    bool ended = false;
    int readError = 0;
    std::vector<char> buffer = std::vector<char>(1 << 16);

    // Reads the next piece; false on an error (recorded).
    bool next(ssize_t& n) {
        for (;;) {
            n = ::read(fd, buffer.data(), buffer.size());
            // A read interrupted by a signal took nothing and is simply repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                readError = errno;
                return false;
            }
            ended = n == 0;
            total += static_cast<std::uint64_t>(n);
            // The limit is tested after the piece is counted, so at most one buffer beyond max is
            // read, and none of that piece reaches libarchive.
            if (total > max) {
                tooLarge = true;
                return false;
            }
            return true;
        }
    }
};

// Read callback for libarchive. It lends out the buffer inside Input, which stays valid until the
// next call overwrites it. A return of 0 tells libarchive that the input has ended.
la_ssize_t readInput(archive* a, void* data, const void** buffer) {
    Input& in = *static_cast<Input*>(data);
    ssize_t n = 0;
    if (!in.next(n)) {
        archive_set_error(a, in.tooLarge ? EFBIG : in.readError, "the input failed");
        return -1;
    }
    *buffer = in.buffer.data();
    return n;
}

// Puts the working directory back when it goes out of scope.
class WorkingDirectory {
public:
    // O_PATH is enough for fchdir and needs no read permission on the directory. When the open
    // fails, the caller must check saved() before it changes directory, as there would be no way
    // back.
    WorkingDirectory() : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~WorkingDirectory() {
        if (saved_.valid() && ::fchdir(saved_.get()) != 0) {
            // Nothing sensible is left to do; the caller works with absolute paths.
        }
    }
    bool saved() const { return saved_.valid(); }

private:
    Fd saved_;
};

// The name of an entry without "." and empty components; an error for a name that is empty,
// absolute or has a ".." component.
Result<std::string> cleanName(const char* raw) {
    if (raw == nullptr || raw[0] == '\0')
        return Error{"an entry without a name"};
    std::string_view name = raw;
    if (name.front() == '/')
        return Error{"bundle entry " + std::string(name) + ": an absolute name is refused"};
    std::string clean;
    // Walks the components between slashes; "<=" lets the last one be seen, also when it is empty
    // after a trailing slash. "./a//b/" becomes "a/b", "." becomes an empty name that the caller
    // must handle, and "a/../b" is an error rather than being reduced to "b".
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t slash = name.find('/', start);
        std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        std::string_view part = name.substr(start, end - start);
        if (part == "..")
            return Error{"bundle entry " + std::string(name) +
                         ": a name with a \"..\" component is refused"};
        if (!part.empty() && part != ".")
            clean.append(clean.empty() ? "" : "/").append(part);
        start = end + 1;
    }
    return clean;
}

// Why an entry of this type is refused, or nullptr for a regular file or a directory.
const char* refusedType(archive_entry* entry) {
    // Tested before the file type, because a hard link in a tar archive can present itself as a
    // regular file.
    if (archive_entry_hardlink(entry) != nullptr)
        return "a hard link is refused";
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return archive_entry_sparse_count(entry) > 0 ? "a sparse file is refused" : nullptr;
    case AE_IFDIR:
        return nullptr;
    case AE_IFLNK:
        return "a symbolic link is refused";
    case AE_IFCHR:
    case AE_IFBLK:
        return "a device file is refused";
    case AE_IFIFO:
        return "a FIFO is refused";
    case AE_IFSOCK:
        return "a socket is refused";
    default:
        return "an entry of unknown type is refused";
    }
}

// A directory whose files travel: the project directory, at the bundle's root, or the
// directory of a module elsewhere, under a prefix of its own. Nothing outside it is packed.
struct Tree {
    std::string dir;    // absolute
    std::string prefix; // "" or ".morl-modules/N/"
    const char* what;   // "project" or "module"
    Fd fd;

    BundleFile file(const std::string& name, const std::string& path) const {
        // within stays empty for the project's own tree. addFile relies on that to open the file
        // by its name, and bundleFiles to tell the project's files from those of a module tree.
        return BundleFile{prefix + name, path, std::nullopt, dir, prefix.empty() ? "" : name};
    }
};

// Whether name (relative) has a component that the walk of a tree leaves out.
bool hidden(const std::string& name) {
    // Each component counts, not just the last: "a/.b/c" is hidden because the walk never enters
    // ".b".
    for (const fs::path& part : fs::path(name))
        if (part.string().starts_with("."))
            return true;
    return false;
}

// Where each module instance's directory lies in the bundle. A module directory that a tree
// already carries (the project's modules/site) is found there; any other (../modules/site)
// becomes a tree of its own.
Result<std::map<std::string, std::string>> placeModules(const Project& project,
                                                        std::vector<Tree>& trees) {
    std::map<std::string, std::string> placeOf; // directory -> its place; sorted, parents first
    // Instances that share a directory share one key here, so the directory is carried once. An
    // empty place means not yet placed.
    for (const auto& [instance, dir] : project.moduleDirs)
        placeOf.emplace(dir, "");
    // A parent sorts before what lies below it, so when "/x/mods" has become a tree,
    // "/x/mods/inner" can be found inside it instead of being packed a second time.
    for (auto& [dir, place] : placeOf) {
        std::error_code ec;
        // A directory that cannot be resolved sets ec, matches no tree and goes on to the open
        // below, which reports the error.
        fs::path real = fs::canonical(dir, ec);
        for (const Tree& tree : trees) {
            std::optional<std::string> name = nameInside(tree.dir, dir);
            // Reached without a link on the way, which the walk would not enter.
            if (name && !hidden(*name) && !ec && fs::canonical(tree.dir, ec) / *name == real) {
                place = tree.prefix + *name;
                break;
            }
        }
        if (!place.empty())
            continue;
        // The project's tree is already in trees, so numbering starts at 1: the first module tree
        // gets ".morl-modules/1/", and its place is the same text without the last slash.
        std::string prefix = std::string(modulesPrefix) + std::to_string(trees.size()) + "/";
        trees.push_back(
            Tree{dir, prefix, "module", Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))});
        if (!trees.back().fd.valid())
            return systemError("open", dir, errno);
        place = prefix.substr(0, prefix.size() - 1);
    }
    std::map<std::string, std::string> places;
    for (const auto& [instance, dir] : project.moduleDirs)
        places.emplace(instance, placeOf.at(dir));
    return places;
}

// Adds every regular file below tree's directory that is not hidden (see bundleFiles).
Result<void> walk(const Tree& tree, std::map<std::string, BundleFile>& chosen) {
    std::error_code ec;
    fs::recursive_directory_iterator it(tree.dir, ec);
    // The iterator does not enter symbolic links to directories by default. A failed increment
    // sets ec and ends the loop, and the error is returned after it, so a partial walk never
    // passes for a whole one.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (entry.path().filename().string().starts_with(".")) {
            // Skipping the entry alone would still descend into a hidden directory; this call
            // keeps everything below it out.
            it.disable_recursion_pending();
            continue;
        }
        std::optional<std::string> name = nameInside(tree.dir, entry.path());
        if (!name)
            continue;
        std::error_code typeError;
        bool link = entry.is_symlink(typeError);
        if (!link && !entry.is_regular_file(typeError))
            continue;
        // A link is judged by where it leads, as the kinds judge one.
        std::optional<struct stat> info = beneath(tree.fd.get(), *name);
        // The whole bundle is refused, not just this link left out, so that the user learns that
        // something they placed in the tree would be missing.
        if (!info) {
            std::string target = fs::read_symlink(entry.path(), typeError).string();
            return Error{leadsOut("the symbolic link " + entry.path().string() +
                                      (target.empty() ? "" : " (to " + target + ")"),
                                  tree.dir, tree.what)};
        }
        // Links to directories and dangling links fall out here without an error. try_emplace
        // keeps an entry chosen earlier, such as a YAML file recorded with the path the user gave.
        if (S_ISREG(info->st_mode))
            chosen.try_emplace(tree.prefix + *name, tree.file(*name, entry.path().string()));
    }
    if (ec)
        return systemError("read", tree.dir, ec.value());
    return {};
}

} // namespace

Result<BundleContents> bundleFiles(const Project& project) {
    const std::string& root = project.pwd;
    std::map<std::string, BundleFile> chosen; // by name
    BundleContents contents;
    std::vector<Tree> trees;
    trees.push_back(
        Tree{root, "", "project", Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))});
    if (!trees.front().fd.valid())
        return systemError("open", root, errno);
    // Every tree must exist before treeOf is used, since it hands out pointers into trees, and a
    // later push_back could move the elements.
    Result<std::map<std::string, std::string>> places = placeModules(project, trees);
    if (!places)
        return places.error();
    // The tree whose directory holds path most closely, with path's name in it.
    auto treeOf = [&trees](const fs::path& path) -> std::pair<Tree*, std::string> {
        std::pair<Tree*, std::string> found{nullptr, ""};
        for (Tree& tree : trees)
            if (std::optional<std::string> name = nameInside(tree.dir, path))
                if (found.first == nullptr || tree.dir.size() > found.first->dir.size())
                    found = {&tree, *name};
        return found;
    };
    std::set<std::string> moduleDirs;
    for (const auto& [instance, dir] : project.moduleDirs)
        moduleDirs.insert(dir);

    // The listed YAML files are chosen before the walk, so a hidden one is sent too. documents
    // keeps the order of project.files, whereas the files of the bundle end up sorted by name.
    for (const InputFile& file : project.files) {
        fs::path path = fs::absolute(file.path).lexically_normal();
        // A module's files travel with their module, the project's with the project.
        auto [tree, name] =
            moduleDirs.contains(path.parent_path().string())
                ? treeOf(path)
                : std::make_pair(&trees.front(), nameInside(root, path).value_or(""));
        if (tree == nullptr || name.empty())
            return Error{file.path + " lies outside the project directory " + root +
                         ", which is what a fleet apply sends (see --pwd)"};
        if (holdsControl(name))
            return Error{file.path + ": a file name with a control character cannot be sent"};
        if (!beneath(tree->fd.get(), name))
            return Error{leadsOut(file.path, tree->dir, tree->what)};
        chosen.try_emplace(tree->prefix + name, tree->file(name, file.path));
        contents.documents.push_back(tree->prefix + name);
    }

    for (Tree& tree : trees)
        if (Result<void> walked = walk(tree, chosen); !walked)
            return walked.error();

    // Sources are looked up last and always relative to the project root, whichever tree the
    // document is in. This is what brings in a hidden file that the walk left out.
    for (const InputFile& file : project.files) {
        for (const Document& doc : file.docs) {
            const std::string* source = sourceOf(doc);
            if (source == nullptr || source->empty() || source->front() == '/')
                continue; // the kind refuses it, on any machine
            std::optional<std::string> name = nameInside(root, fs::path(root) / *source);
            // A source such as "../x" has no name inside root and is refused like a link that
            // leads out. One that does not exist has mode 0, so it is not added and causes no
            // error here.
            std::optional<struct stat> info =
                name ? beneath(trees.front().fd.get(), *source) : std::optional<struct stat>();
            if (!info)
                return Error{inputName(file.path) + ": document " + doc.ID + ": " +
                             leadsOut("source " + *source, root, "project")};
            if (S_ISREG(info->st_mode))
                chosen.try_emplace(*name,
                                   trees.front().file(*name, (fs::path(root) / *name).string()));
        }
    }

    // The names the bundle uses for what it carries besides the project's files.
    auto made = [&](std::string_view name, const char* what,
                    const std::string& bytes) -> Result<void> {
        // Without this check try_emplace would quietly keep the project's file and drop the
        // generated content.
        if (chosen.contains(std::string(name)))
            return Error{"the project names a file " + std::string(name) +
                         ", which a fleet apply uses for the " + what + " it carries"};
        chosen.try_emplace(std::string(name), BundleFile{std::string(name), what, bytes});
        return {};
    };
    if (!project.carriedVariables.empty())
        if (Result<void> r = made(bundleVarsName, "variables", project.carriedVariables); !r)
            return r.error();
    if (!places.value().empty()) {
        // The walk skips names with a leading dot, so a project file can only get under this
        // prefix as a listed YAML file or a source. Files of module trees have within set and are
        // passed over.
        for (const auto& [name, file] : chosen)
            if (name.starts_with(modulesPrefix) && file.within.empty())
                return Error{"the project names a file " + name + ", and " +
                             std::string(modulesPrefix) +
                             " is where a fleet apply carries the modules beside the project"};
        if (Result<void> r = made(modulePlacesName, "modules", modulePlacesText(places.value()));
            !r)
            return r.error();
    }
    // The map yields its entries in name order, each name once, so the same set of files is always
    // packed in the same order.
    for (auto& [name, file] : chosen)
        contents.files.push_back(std::move(file));
    return contents;
}

Result<std::string> writeBundle(const std::vector<BundleFile>& files, const BundleLimits& limits) {
    if (files.size() > limits.maxEntries)
        return Error{"the bundle would hold " + std::to_string(files.size()) +
                     " files, more than the limit of " + std::to_string(limits.maxEntries)};
    Output out;
    out.max = limits.maxBytes;
    // Declared after out, and so destroyed before it: libarchive holds a pointer to out and must
    // not outlive it.
    WriteArchive writer(archive_write_new(), archive_write_free);
    if (!writer)
        throw std::bad_alloc();
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_none(writer.get());
    if (archive_write_open(writer.get(), &out, nullptr, writeOutput, nullptr) != ARCHIVE_OK)
        return Error{"cannot write the bundle: " + archiveError(writer.get())};
    auto tooLarge = [&] {
        return Error{"the bundle would be larger than the limit of " + sizeText(limits.maxBytes)};
    };
    for (const BundleFile& file : files) {
        if (Result<void> r = addFile(writer.get(), file); !r) {
            // The flag is checked first, because the file being added when the limit is reached is
            // not to blame for it.
            if (out.tooLarge)
                return tooLarge();
            return Error{"cannot add " + file.path + " to the bundle: " + r.error().text};
        }
    }
    // Closing writes the archive's end marker and whatever libarchive still buffers, so the limit
    // can be hit here too, and out.bytes is complete only afterwards.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return out.tooLarge ? tooLarge()
                            : Error{"cannot write the bundle: " + archiveError(writer.get())};
    return std::move(out.bytes);
}

Result<void> extractBundle(int fd, const std::string& dir,
                           std::optional<std::uint64_t> expectedSize, const BundleLimits& limits) {
    // An announced size over the limit is refused before a single byte is read.
    if (expectedSize && *expectedSize > limits.maxBytes)
        return Error{"the bundle is announced with " + std::to_string(*expectedSize) +
                     " bytes, more than the limit of " + sizeText(limits.maxBytes)};
    Input input;
    input.fd = fd;
    // With a size announced, one byte more is already an error: for 10240 announced, the read that
    // brings the total to 10241 fails.
    input.max = expectedSize ? *expectedSize : limits.maxBytes;

    // What went wrong, the input's own failures first: they explain what the reader saw.
    auto failure = [&](const std::string& what) -> Error {
        if (input.tooLarge)
            return Error{expectedSize
                             ? "the input holds more than the " + std::to_string(*expectedSize) +
                                   " bytes announced for the bundle"
                             : "the bundle is larger than the limit of " +
                                   sizeText(limits.maxBytes)};
        if (input.readError != 0)
            return Error{"cannot read the bundle: " + errnoText(input.readError)};
        // If 10240 bytes were announced and the input ends after 4096, libarchive may only
        // complain of a truncated archive; the counts give the real cause.
        if (expectedSize && input.ended && input.total < *expectedSize)
            return Error{"the input ended after " + std::to_string(input.total) + " of " +
                         std::to_string(*expectedSize) +
                         " bytes: the connection closed before the whole bundle arrived"};
        if (input.ended && input.total == 0)
            return Error{"no bundle arrived: the input is empty"};
        return Error{what};
    };

    // Declared before the archive handles, so on every return they are freed first, while dir is
    // still the working directory that their relative names refer to.
    WorkingDirectory cwd;
    // Opened while the old working directory is still in force, so dir may be relative.
    Fd target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cwd.saved() || !target.valid())
        return systemError("open", dir, errno);
    if (::fchdir(target.get()) != 0)
        return systemError("enter", dir, errno);

    ReadArchive reader(archive_read_new(), archive_read_free);
    WriteArchive disk(archive_write_disk_new(), archive_write_free);
    if (!reader || !disk)
        throw std::bad_alloc();
    // Only tar is enabled, and no decompression filter, so a compressed archive is not recognised
    // and a small input cannot expand into a large one.
    archive_read_support_format_tar(reader.get());
    // Names stay inside the directory, no link is followed, and neither owners nor
    // permissions beyond the umask, nor attributes, come from the bundle.
    archive_write_disk_set_options(
        disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open(reader.get(), &input, nullptr, readInput, nullptr) != ARCHIVE_OK)
        return failure("not a bundle: " + archiveError(reader.get()));

    std::set<std::string> names;
    // The sum of the sizes the entries claim, limited separately from the bytes that arrive.
    std::uint64_t declared = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // libarchive's codes fall with severity (OK 0, WARN -20, FAILED -25, FATAL -30), so this
        // and the similar tests below let warnings pass and stop on real failures.
        if (r < ARCHIVE_WARN)
            return failure("cannot read the bundle: " + archiveError(reader.get()));
        // Must come before shown is built: cleanName turns away a null name, from which a
        // std::string cannot be made.
        Result<std::string> name = cleanName(archive_entry_pathname(entry));
        if (!name)
            return name.error();
        // A copy is needed, because the pathname in the entry is replaced below while the messages
        // should still show the name as it arrived.
        const std::string shown = archive_entry_pathname(entry);
        if (const char* why = refusedType(entry))
            return Error{"bundle entry " + shown + ": " + why};
        if (names.size() >= limits.maxEntries)
            return Error{"the bundle holds more than " + std::to_string(limits.maxEntries) +
                         " entries, the limit"};
        bool directory = archive_entry_filetype(entry) == AE_IFDIR;
        if (name.value().empty()) {
            if (directory)
                continue; // the directory itself
            return Error{"bundle entry " + shown + ": a file without a name is refused"};
        }
        // The set holds cleaned names, so "a" and "./a" count as the same file and the second is
        // refused instead of overwriting the first.
        if (!names.insert(name.value()).second)
            return Error{"bundle entry " + shown + ": the name is given twice"};
        // A negative size is taken as 0, since the cast would turn it into a huge number.
        declared += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (declared > limits.maxBytes)
            return Error{"the files of the bundle are larger than the limit of " +
                         sizeText(limits.maxBytes)};

        // The disk writer gets the cleaned name, so the name that was checked for duplicates is
        // the one that is created.
        archive_entry_set_pathname(entry, name.value().c_str());
        // Directories get a fixed mode whatever the bundle says, so files can still be created
        // inside them; files keep at most 0755, which the umask then narrows.
        archive_entry_set_perm(entry, directory ? 0755 : archive_entry_perm(entry) & 0755);
        if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN)
            return Error{"bundle entry " + shown + ": " + archiveError(disk.get())};
        // Copies the content block by block at the offsets the reader gives. An entry without
        // data, such as a directory, ends at the first call.
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            r = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF)
                break;
            if (r < ARCHIVE_WARN)
                return failure("cannot read bundle entry " + shown + ": " +
                               archiveError(reader.get()));
            if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
                return Error{"bundle entry " + shown + ": " + archiveError(disk.get())};
        }
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
            return Error{"bundle entry " + shown + ": " + archiveError(disk.get())};
    }
    if (archive_write_close(disk.get()) < ARCHIVE_WARN)
        return Error{"cannot unpack the bundle: " + archiveError(disk.get())};

    // The archive has ended; the input must end too (after the archive's padding), and with
    // the size announced.
    while (!input.ended) {
        ssize_t n = 0;
        // next fails only with tooLarge or readError set, so failure takes its message from those
        // and not from its argument.
        if (!input.next(n))
            return failure("");
    }
    // The total cannot be above the announced size here, as next would have failed, so a
    // difference means that the input was cut short even though the archive itself looked
    // complete.
    if (expectedSize && input.total != *expectedSize)
        return failure("the input ended after " + std::to_string(input.total) + " of " +
                       std::to_string(*expectedSize) + " bytes");
    return {};
}

} // namespace morl::client
