/*
 * Exercises the state store against real files: each test gets its own temporary directory with a
 * machine-id file, calls the load, save or remove functions, and checks the bytes, modes, names
 * and error texts that result. The expected texts come from a few fixed documents paired with
 * their written forms. To observe what no file shows, the program defines its own fsync and
 * rename, which note their arguments in a shared list and then pass the call on. A test switches
 * that recording on by pointing durabilityEvents at a vector, and has to clear the pointer before
 * the vector goes away.
 */
#include "state/state.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "state/paths.h"
#include "support/temp_dir.h"

// Records the order of syncs and renames while a test asks for it, so that the durability of
// a save can be checked; every call still goes to the system.
namespace {
// Null means nothing is recorded. The pointer is not owned: it refers to a local vector of the
// test that set it.
std::vector<std::string>* durabilityEvents = nullptr;

// Gives the path as the kernel knows it, with symbolic links resolved, or "?" when the link can't
// be read. readlink adds no terminating NUL, so the string is built from the returned length.
std::string pathOfDescriptor(int fd) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}
} // namespace

extern "C" int fsync(int fd) {
    // A definition in the executable is found before the C library's, so calls to fsync land here.
    // RTLD_NEXT looks up the next definition in search order; calling fsync by name would only
    // recurse. The static makes the lookup happen once.
    static auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    if (durabilityEvents != nullptr)
        durabilityEvents->push_back("fsync " + pathOfDescriptor(fd));
    return next(fd);
}

// Unlike fsync above, this records the paths exactly as the caller passed them, with no links
// resolved. A test comparing both kinds of event has to expect two spellings of the same
// directory.
extern "C" int rename(const char* from, const char* to) noexcept {
    static auto next =
        reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    // The event is noted before the call is made, so a rename that fails is recorded too.
    if (durabilityEvents != nullptr)
        durabilityEvents->push_back(std::string("rename ") + from + " " + to);
    return next(from, to);
}

namespace morl {
namespace {

using testing::fileExists;
using testing::readFile;
using testing::TempDir;

// Sets only the two identifying fields. Annotations, Raw and Hash stay at their defaults, which
// the callers rely on when they fill in just one list.
Document makeDocument(std::string kind, std::string id) {
    Document doc;
    doc.Kind = std::move(kind);
    doc.ID = std::move(id);
    return doc;
}

// The text expected for motd(). That function never sets Blocks, yet the form still has a "blocks:
// []" line: an unset list is written like an empty one.
const std::string motdForm = "kind: file\n"
                             "id: motd\n"
                             "annotations:\n"
                             "    pwd: \"\"\n"
                             "    triggers:\n"
                             "        - web-\n"
                             "    blocks: []\n";
// The text expected for nginx(), where it is Triggers that stays unset and still appears as "[]".
const std::string nginxForm = "kind: pkg\n"
                              "id: nginx\n"
                              "annotations:\n"
                              "    pwd: \"\"\n"
                              "    triggers: []\n"
                              "    blocks: []\n";

Document motd() {
    Document doc = makeDocument("file", "motd");
    doc.Annotations.Triggers = std::vector<std::string>{"web-"};
    return doc;
}

// Sets Blocks to an explicitly empty list, where motd() leaves it unset, so that the two documents
// together cover both ways to arrive at "blocks: []".
Document nginx() {
    Document doc = makeDocument("pkg", "nginx");
    doc.Annotations.Blocks = std::vector<std::string>{};
    return doc;
}

// Can be called on a success as well, so a test may compare it directly with an expected message:
// if the call unexpectedly succeeds, the comparison fails showing "<no error>".
template <class T> std::string errorText(const Result<T>& result) {
    return result ? "<no error>" : result.error().text;
}

// Keeps the permission, set-id and sticky bits and drops the file type: a regular file's 0100600
// becomes 0600. A path that can't be examined gives 0, which matches none of the modes expected
// below, so a missing file fails the check.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The state store of machine "m" and project "proj", below a temporary directory.
class StateTest : public ::testing::Test {
protected:
    // The state directory is only named here, not created, so a save has to make it. The slash at
    // the end of "state/" matters because the store joins its paths by plain concatenation.
    void SetUp() override {
        paths.machineIDFile = dir / "machine-id";
        paths.stateDir = dir / "state/";
        dir.write("machine-id", "m\n");
    }

    // Valid only while the machine-id file says "m" and the project is "proj"; tests that change
    // either build the path themselves.
    std::string stateFile() const { return dir / "state/m/proj.yaml"; }

    TempDir dir;
    Paths paths;
    std::string project = "proj";
};

TEST_F(StateTest, MachineIDIsTheFileWithoutOneTrailingLineFeed) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::string expected;
    };
    using namespace std::string_literals;
    // An empty file and a missing one differ: the first gives an empty ID, the second "default".
    // Just one "\n" is cut, so "abc\n\n" keeps one and "abc\r\n" keeps its "\r". The NUL case
    // needs the s suffix, since a plain literal would be cut at the NUL when converted to a
    // string.
    const Case cases[] = {
        {"line", "abc\n", "abc"},
        {"no line feed", "abc", "abc"},
        {"CR LF", "abc\r\n", "abc\r"},
        {"two line feeds", "abc\n\n", "abc\n"},
        {"spaces stay", " abc \n", " abc "},
        {"empty", "", ""},
        {"only a line feed", "\n", ""},
        {"NUL kept", "a\0b\n"s, "a\0b"s},
        {"missing", std::nullopt, "default"},
    };
    // The same file changes from case to case: nothing may be cached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "missing" case would still find the file of the case before it.
        std::filesystem::remove(dir / "machine-id");
        if (c.content)
            dir.write("machine-id", *c.content);
        EXPECT_EQ(getMachineID(paths), c.expected);
    }
}

TEST_F(StateTest, MachineIDOfAnUnreadableFileIsDefault) {
    std::filesystem::remove(dir / "machine-id");
    // A directory can be opened for reading, but reading from it fails, so this reaches a failure
    // later than a missing file does.
    std::filesystem::create_directory(dir / "machine-id");
    EXPECT_EQ(getMachineID(paths), "default");
    // Root may read a file whatever its mode bits say, so mode 0 proves something only for another
    // user.
    if (::geteuid() != 0) {
        std::filesystem::remove(dir / "machine-id");
        dir.write("machine-id", "secret\n", 0);
        EXPECT_EQ(getMachineID(paths), "default");
    }
}

TEST_F(StateTest, StateFileIsNamedByPlainConcatenation) {
    struct Case {
        std::optional<std::string> machineID; // none: no machine-id file
        std::string project;
        std::string expectedFile;
    };
    // The name is state directory, machine ID, "/", project, ".yaml". A project ".." therefore
    // gives "...yaml", an ordinary file name and not the parent directory. A slash in the machine
    // ID adds a directory level, while one in the project ID is refused, as a later test checks.
    const Case cases[] = {
        {"m\n", "proj", "state/m/proj.yaml"}, {std::nullopt, "proj", "state/default/proj.yaml"},
        {"", "proj", "state/proj.yaml"}, // two "/" in a row: directly in the state directory
        {"m", "", "state/m/.yaml"},           {"m", ".", "state/m/..yaml"},
        {"m", "..", "state/m/...yaml"},       {"a/b\n", "proj", "state/a/b/proj.yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedFile);
        // Clears the files of earlier cases, so that the existence check below can be met only by
        // this case's save.
        std::filesystem::remove_all(dir / "state");
        std::filesystem::remove(dir / "machine-id");
        if (c.machineID)
            dir.write("machine-id", *c.machineID);
        project = c.project;

        Result<void> saved = saveState(paths, project, {nginx()});
        EXPECT_TRUE(saved) << errorText(saved);
        ASSERT_TRUE(fileExists(dir / c.expectedFile));
        EXPECT_EQ(readFile(dir / c.expectedFile), nginxForm);
        Result<std::vector<Document>> loaded = loadState(paths, project);
        ASSERT_TRUE(loaded) << errorText(loaded);
        ASSERT_EQ(loaded.value().size(), 1u);
        EXPECT_EQ(loaded.value()[0].ID, "nginx");
    }
}

TEST_F(StateTest, SavesTheDocumentsAsOneStream) {
    struct Case {
        const char* name;
        std::vector<Document> docs;
        std::string expected;
    };
    // The separator stands only between documents, never before the first or after the last.
    // Saving no documents leaves an empty file, not a missing one.
    const Case cases[] = {
        {"no documents", {}, ""},
        {"one document", {motd()}, motdForm},
        {"two documents", {motd(), nginx()}, motdForm + "---\n" + nginxForm},
        {"three documents",
         {nginx(), motd(), nginx()},
         nginxForm + "---\n" + motdForm + "---\n" + nginxForm},
    };
    // Each save replaces the whole file, whatever it held before.
    dir.write("state/m/proj.yaml", std::string(10000, '#'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> saved = saveState(paths, project, c.docs);
        EXPECT_TRUE(saved) << errorText(saved);
        EXPECT_EQ(readFile(stateFile()), c.expected);
        EXPECT_FALSE(fileExists(stateFile() + ".tmp"));
    }
}

TEST_F(StateTest, SavedDocumentsLoadBackInOrderWithTheirHashes) {
    // The third document shares its ID with the first and differs in kind. Both must come back, so
    // an ID alone doesn't identify a document here.
    std::vector<Document> docs = {motd(), nginx(), makeDocument("svc", "motd")};
    ASSERT_TRUE(saveState(paths, project, docs));
    Result<std::vector<Document>> loaded = loadState(paths, project);
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_EQ(loaded.value().size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(loaded.value()[i].Kind, docs[i].Kind);
        EXPECT_EQ(loaded.value()[i].ID, docs[i].ID);
        // The expected hash is computed from the document in memory, so this also shows that a
        // save and a load leave the normalised form unchanged.
        EXPECT_EQ(loaded.value()[i].Hash, hashDoc(normalisedForm(docs[i])));
    }
    EXPECT_EQ(loaded.value()[0].Annotations.Triggers, std::vector<std::string>{"web-"});
}

TEST_F(StateTest, HashIsTakenOverTheNormalisedFormNotTheFileBytes) {
    // Neither document is in normalised form in the file.
    dir.write("state/m/proj.yaml", "# stored by hand\n"
                                   "id: i\n"
                                   "kind: k\n"
                                   "annotations:\n"
                                   "  blocks: []\n"
                                   "---\n"
                                   "kind: k\n"
                                   "id: i\n"
                                   "annotations: {blocks: [], triggers: []}\n");
    Result<std::vector<Document>> loaded = loadState(paths, project);
    ASSERT_TRUE(loaded) << errorText(loaded);
    ASSERT_EQ(loaded.value().size(), 2u);
    // The two documents differ in key order, in YAML style and in whether triggers is given, but
    // mean the same, so one hash has to fit both. Hashing the stored text would give two different
    // values.
    for (const Document& doc : loaded.value())
        EXPECT_EQ(doc.Hash, "9309aaaf3df10d59b8bd7a313f81bab39aff7b1a05ee2232e697878cec9e8a23");
}

// A document with an inline entry, so that its form holds more than the fixed fields.
Document webConfig(std::size_t contentBytes = 5) {
    Document doc = makeDocument("file", "web");
    // With the default size the content is "xxxxx", and 420 is octal 0644: the same entries that
    // the hand-written case below spells as text.
    doc.Raw = yaml::Mapping{
        {yaml::Value(std::string("content")), yaml::Value(std::string(contentBytes, 'x'))},
        {yaml::Value(std::string("mode")), yaml::Value(std::int64_t{420})}};
    return doc;
}

// Builds the expected content of a state file in memory, separators included. The writer appends
// to sink, and one writer must serve the whole list, since it has to know whether a document came
// before.
std::string savedFile(const std::vector<Document>& docs) {
    std::string sink;
    StreamWriter writer(sink);
    for (const Document& doc : docs)
        writer.write(doc);
    return sink;
}

// A run keeps stored documents as their normalised forms, which are places in the file as long
// as it holds them as saved. Whatever the file holds, each form must be exactly what the
// writer makes of the document that loadState reads, and the documents those of loadState
// without their inline values.
TEST_F(StateTest, StoredDocumentsKeepTheNormalisedFormOfEachDocument) {
    const std::string byHand = "# by hand\nid: nginx\nkind: pkg\nannotations: {blocks: []}\n";
    const std::string saved = savedFile({motd(), webConfig(), nginx()});
    struct Case {
        const char* name;
        std::string file;
    };
    // The cases mix documents whose text in the file already is their form with others whose text
    // is not. A separator before the first document moves each later one by 4 bytes, which shows
    // up any form taken from the wrong place.
    const Case cases[] = {
        {"as saved", saved},
        {"written by hand", byHand + "---\nkind: file\nid: web\nmode: 0644\ncontent: xxxxx\n"},
        {"by hand between saved forms",
         motdForm + "---\n" + byHand + "---\n" + savedFile({webConfig()})},
        {"a comment after a saved form", motdForm + "# kept\n---\n" + nginxForm},
        {"a separator before the first", "---\n" + saved},
        {"one document", nginxForm},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("state/m/proj.yaml", c.file);
        Result<std::vector<Document>> full = loadState(paths, project);
        Result<StoredDocuments> stored = loadStoredDocuments(paths, "proj");
        // The results and then the sizes are asserted first, since the loop reads both lists by
        // the same index.
        ASSERT_TRUE(full) << errorText(full);
        ASSERT_TRUE(stored) << errorText(stored);
        ASSERT_EQ(stored.value().docs.size(), full.value().size());
        for (std::size_t i = 0; i < full.value().size(); ++i) {
            const Document& kept = stored.value().docs[i];
            const Document& read = full.value()[i];
            EXPECT_EQ(stored.value().form(i), normalisedForm(read)) << i;
            EXPECT_EQ(kept.ID, read.ID);
            EXPECT_EQ(kept.Kind, read.Kind);
            EXPECT_EQ(kept.Hash, read.Hash);
            EXPECT_EQ(kept.Annotations.Triggers, read.Annotations.Triggers);
            EXPECT_EQ(kept.Annotations.Blocks, read.Annotations.Blocks);
            // The inline entries are not kept as values; for the "web" document, content and mode
            // remain only in the text that form(i) returns.
            EXPECT_FALSE(kept.Raw) << i;
        }
    }
    // Errors are those of loadState: a bad third document loads nothing.
    dir.write("state/m/proj.yaml", saved + "---\n- a list\n");
    // The message is compared with the one loadState gives for the same file, so the two can't
    // drift apart unnoticed.
    Result<StoredDocuments> bad = loadStoredDocuments(paths, "proj");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, errorText(loadState(paths, project)));
}

// A run saves the forms it kept: byte for byte the file that saveState writes, also when a
// document is bigger than what the save gathers for one write.
TEST_F(StateTest, SavedFormsAreTheBytesSaveStateWrites) {
    // 3 << 20 is 3,145,728 bytes of content. The lists below place this document between small
    // ones and twice in a row, so that small forms come both before and after a large one.
    const Document big = webConfig(3 << 20);
    const std::vector<std::vector<Document>> lists = {
        {}, {motd()}, {motd(), nginx()}, {motd(), big, nginx()}, {big, big}};
    for (const std::vector<Document>& docs : lists) {
        SCOPED_TRACE(docs.size());
        ASSERT_TRUE(saveState(paths, project, docs));
        std::string written = readFile(stateFile());
        EXPECT_EQ(written, savedFile(docs));

        std::vector<std::string> forms;
        for (const Document& doc : docs)
            forms.push_back(normalisedForm(doc));
        // With the file gone, the bytes compared next can only come from saveForms and not from
        // the saveState call above.
        std::filesystem::remove(stateFile());
        ASSERT_TRUE(saveForms(paths, project, {forms.begin(), forms.end()}));
        EXPECT_TRUE(readFile(stateFile()) == written) << "the forms saved differ";
        EXPECT_FALSE(fileExists(stateFile() + ".tmp"));
    }
}

TEST_F(StateTest, NothingStoredLoadsAsAnEmptyList) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // Absent files and files without documents are treated alike: the load succeeds with an empty
    // list.
    const Case cases[] = {
        {"no state directory", [] {}},
        {"no state file", [&] { std::filesystem::create_directories(dir / "state/m"); }},
        {"empty state file", [&] { dir.write("state/m/proj.yaml", ""); }},
        {"comments only", [&] { dir.write("state/m/proj.yaml", "# nothing\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "state");
        c.prepare();
        ::testing::internal::CaptureStderr();
        Result<std::vector<Document>> loaded = loadState(paths, project);
        // Having no state yet is an ordinary situation, so nothing may be logged about it either.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(loaded) << errorText(loaded);
        EXPECT_TRUE(loaded.value().empty());
    }
}

TEST_F(StateTest, ABadDocumentLoadsNothing) {
    // Ends with a separator, so the text appended to it becomes the third document, after two that
    // are valid by themselves.
    const std::string good = "kind: a\nid: one\n---\nkind: b\nid: two\n---\n";
    const char* badThird[] = {
        "kind: [unclosed\n",       // not YAML
        "kind: c\nid: x\nid: y\n", // does not fit a document: "id" twice
        "kind: {a: 1}\nid: x\n",   // a mapping where a text belongs
    };
    for (const char* bad : badThird) {
        SCOPED_TRACE(bad);
        dir.write("state/m/proj.yaml", good + bad);
        Result<std::vector<Document>> loaded = loadState(paths, project);
        ASSERT_FALSE(loaded);
        // rfind with position 0 can match only at the start, so this checks for the prefix "yaml:
        // ".
        EXPECT_EQ(loaded.error().text.rfind("yaml: ", 0), 0u) << loaded.error().text;
        EXPECT_EQ(readFile(stateFile()), good + bad);
    }
}

TEST_F(StateTest, OtherReadFailuresAreReturned) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
    };
    // The first word tells which step failed. A directory opens but can't be read, hence "read";
    // with a plain file where a directory belongs, the open itself fails. Only absence counts as
    // empty state, so both of these must come back as errors.
    const Case cases[] = {
        {"state file is a directory", [&] { std::filesystem::create_directories(stateFile()); },
         "read " + stateFile() + ": is a directory"},
        {"state directory is a file", [&] { dir.write("state/m", "plain"); },
         "open " + stateFile() + ": not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "state");
        c.prepare();
        Result<std::vector<Document>> loaded = loadState(paths, project);
        EXPECT_EQ(errorText(loaded), c.expected);
    }
}

TEST_F(StateTest, RefusesProjectIDsWithASlashTouchingNothing) {
    // Files that the slashed ids would name, relative to the state directory of "m".
    dir.write("state/m/sub/p.yaml", nginxForm);
    // This is the file "../p" would reach from state/m, as "sub/p" would reach the one above.
    // Because both hold valid state, a load that followed the slash would succeed and fail the
    // assertion below.
    dir.write("state/p.yaml", nginxForm);
    for (const char* id : {"/p", "../p", "sub/p", "p/", "/"}) {
        SCOPED_TRACE(id);
        project = id;
        Result<std::vector<Document>> loaded = loadState(paths, project);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().text.find(id), std::string::npos) << loaded.error().text;

        std::filesystem::remove_all(dir / "elsewhere");
        Paths elsewhere = paths;
        // Saves go to a directory that doesn't exist yet, which shows that the ID is checked
        // before anything is created.
        elsewhere.stateDir = dir / "elsewhere/";
        Result<void> saved = saveState(elsewhere, project, {motd()});
        ASSERT_FALSE(saved);
        // The load and the save use different state directories and still give the same text, so
        // the message depends on the ID and not on a path.
        EXPECT_EQ(saved.error().text, loaded.error().text);
        // Not even the state directory was made.
        EXPECT_FALSE(fileExists(dir / "elsewhere"));
    }
    EXPECT_EQ(readFile(dir / "state/m/sub/p.yaml"), nginxForm);
    EXPECT_EQ(readFile(dir / "state/p.yaml"), nginxForm);
}

TEST_F(StateTest, NulInTheProjectIDIsAnInvalidArgument) {
    using namespace std::string_literals;
    // Cut short at the NUL, the path would name this file.
    dir.write("state/m/p.yaml", nginxForm);
    project = "p\0q"s;
    // The expected path has the NUL inside it, so the error must report the whole name and not the
    // part before the NUL.
    std::string path = dir / "state/m/p\0q.yaml"s;

    Result<std::vector<Document>> loaded = loadState(paths, project);
    EXPECT_EQ(errorText(loaded), "open " + path + ": invalid argument");

    Result<void> saved = saveState(paths, project, {motd()});
    EXPECT_EQ(errorText(saved), "open " + path + ".tmp: invalid argument");
    EXPECT_EQ(readFile(dir / "state/m/p.yaml"), nginxForm);
    EXPECT_FALSE(fileExists(dir / "state/m/p.yaml.tmp"));
}

TEST_F(StateTest, UncreatableStateDirectoryIsLoggedAndTheWriteFails) {
    dir.write("plain", "not a directory");
    // "plain" is a regular file, so no directory can be made below it.
    paths.stateDir = dir / "plain/state/";

    ::testing::internal::CaptureStderr();
    Result<void> saved = saveState(paths, project, {motd()});
    std::string log = ::testing::internal::GetCapturedStderr();

    // The save carries on after the failed mkdir and returns the error of the open that follows;
    // the mkdir error appears only in the log.
    EXPECT_EQ(errorText(saved),
              "open " + (dir / "plain/state/m/proj.yaml.tmp") + ": not a directory");
    // One line: the time stamp and the error's own text, nothing else.
    const std::size_t stamp = std::string("2006/01/02 15:04:05 ").size();
    // The sample stamp serves only for its length, 20 characters. The assertion also keeps substr
    // below from starting beyond the end of a shorter log.
    ASSERT_GT(log.size(), stamp) << log;
    // The message names "plain", the component that got in the way, and not the full path that was
    // wanted.
    EXPECT_EQ(log.substr(stamp), "mkdir " + (dir / "plain") + ": not a directory\n");
}

// State holds documents, secrets included: what the save creates is root's alone, whatever
// the umask, while a directory that was there already keeps its mode.
TEST_F(StateTest, ModesAreRootsAloneWhateverTheUmask) {
    // Under 0277 a directory requested as 0700 would come out as 0500 and a file requested as 0600
    // as 0400. The modes expected below therefore can't come from the creating calls alone; they
    // have to be set afterwards.
    for (mode_t umask : {0, 022, 077, 0277}) {
        SCOPED_TRACE(umask);
        std::filesystem::remove_all(dir / "deep");
        // The mode is then set with chmod because the umask the tests run under also applies to
        // create_directory.
        std::filesystem::create_directory(dir / "deep");
        ::chmod((dir / "deep").c_str(), 0755);
        paths.stateDir = dir / "deep/er/state/";
        // The umask belongs to the whole process, so the old one is put back right after the save,
        // before any check.
        mode_t previous = ::umask(umask);
        Result<void> saved = saveState(paths, project, {motd()});
        ::umask(previous);
        EXPECT_TRUE(saved) << errorText(saved);
        for (const char* created : {"deep/er", "deep/er/state", "deep/er/state/m"})
            EXPECT_EQ(modeOf(dir / created), 0700u) << created;
        EXPECT_EQ(modeOf(dir / "deep"), 0755u);
        EXPECT_EQ(modeOf(dir / "deep/er/state/m/proj.yaml"), 0600u);
    }
}

TEST_F(StateTest, ReplacesTheStateFileOnlyByRename) {
    dir.write("state/m/proj.yaml", motdForm);
    // A temporary file left over by an earlier failed save, longer than the new content.
    dir.write("state/m/proj.yaml.tmp", std::string(5000, 'x'));
    // The open descriptor keeps the old file alive after its name is replaced. Its inode number
    // can't be reused meanwhile, so the comparison of inode numbers below is reliable.
    Fd previous(::open(stateFile().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(previous.valid());
    struct stat before {};
    ASSERT_EQ(::fstat(previous.get(), &before), 0);

    ASSERT_TRUE(saveState(paths, project, {nginx()}));

    struct stat after {};
    ASSERT_EQ(::stat(stateFile().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(stateFile()), nginxForm);
    EXPECT_FALSE(fileExists(stateFile() + ".tmp"));
    // The old file was never written to: it still holds the previous state in full.
    EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(previous.get())), motdForm);
}

TEST_F(StateTest, SyncsTheTemporaryFileThenRenamesThenSyncsTheDirectory) {
    std::vector<std::string> events;
    // Recording covers just the one save and stops before events is read or destroyed.
    durabilityEvents = &events;
    Result<void> saved = saveState(paths, project, {motd()});
    durabilityEvents = nullptr;
    EXPECT_TRUE(saved) << errorText(saved);
    // The fsync events hold paths resolved by the kernel, so the directory is resolved here too;
    // the rename event keeps the spelling the store used.
    std::string real = std::filesystem::canonical(dir.path()).string();
    // The order is what makes the save durable. Syncing the content first means that the final
    // name never refers to data not yet on disk after a crash, and syncing the directory last
    // makes the rename itself lasting. Comparing the whole list also rules out additional syncs or
    // renames.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "fsync " + real + "/state/m/proj.yaml.tmp",
                          "rename " + stateFile() + ".tmp " + stateFile(),
                          "fsync " + real + "/state/m",
                      }));
}

TEST_F(StateTest, FailedWriteOrRenameLeavesTheStateFileUnchanged) {
    struct Case {
        const char* name;
        std::string blocker; // made a directory with an entry, so it can't be replaced
        std::string expected;
    };
    const Case cases[] = {
        {"temporary file cannot be opened", "state/m/proj.yaml.tmp",
         "open " + stateFile() + ".tmp: is a directory"},
        {"state file cannot be replaced", "state/m/proj.yaml",
         "rename " + stateFile() + ".tmp " + stateFile() + ": is a directory"},
    };
    // The rename case has to stay last: the check after the loop looks at the temporary file it
    // leaves behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "state");
        // Writing an entry inside turns the blocker path into a directory that isn't empty, which
        // can be neither opened for writing nor replaced by a file.
        dir.write(c.blocker + "/entry", "kept");
        Result<void> saved = saveState(paths, project, {motd()});
        EXPECT_EQ(errorText(saved), c.expected);
        EXPECT_EQ(readFile(dir / (c.blocker + "/entry")), "kept");
    }
    // After a failed rename the temporary file stays, fully written.
    EXPECT_EQ(readFile(stateFile() + ".tmp"), motdForm);
}

// The source is one line beside the state file, replaced as it is: through a temporary file
// renamed into place, root's alone whatever the umask; it loads back without its line feed.
TEST_F(StateTest, SourceIsKeptBesideTheStateAsOneLine) {
    const std::string source = dir / "state/m/proj.source";
    // A project without a source is a success holding no value, which callers can tell apart from
    // a read error.
    Result<std::optional<std::string>> none = loadSource(paths, project);
    ASSERT_TRUE(none) << errorText(none);
    EXPECT_EQ(none.value(), std::nullopt);

    dir.write("state/m/proj.source.tmp", std::string(5000, 'x')); // left by a failed save
    // With no umask to remove bits, the 0600 checked below must come from the save itself.
    mode_t previous = ::umask(0);
    Result<void> saved = saveSource(paths, project, "ops:/home/deploy/proj/shop");
    ::umask(previous);
    ASSERT_TRUE(saved) << errorText(saved);
    EXPECT_EQ(readFile(source), "ops:/home/deploy/proj/shop\n");
    EXPECT_EQ(modeOf(source), 0600u);
    EXPECT_FALSE(fileExists(source + ".tmp"));
    Result<std::optional<std::string>> loaded = loadSource(paths, project);
    ASSERT_TRUE(loaded) << errorText(loaded);
    EXPECT_EQ(loaded.value(), std::optional<std::string>("ops:/home/deploy/proj/shop"));

    // A line break would spoil the one-line format. The last string is given its length, 3,
    // because it would otherwise end at the NUL.
    for (std::string bad :
         {std::string("a\nb"), std::string("a\rb"), std::string(4097, 'x'), std::string("a\0b", 3)})
        EXPECT_FALSE(saveSource(paths, project, bad)) << bad.size();
    EXPECT_FALSE(saveSource(paths, "a/b", "x"));
    EXPECT_EQ(readFile(source), "ops:/home/deploy/proj/shop\n") << "refusals wrote nothing";

    // Removing the project's state takes the source with it, and nothing of another project.
    ASSERT_TRUE(saveState(paths, project, {motd()}));
    ASSERT_TRUE(saveSource(paths, "other", "/srv/other"));
    // The value tells whether there was anything to remove: true here, and false on the second
    // call, which is still no error.
    Result<bool> removed = removeState(paths, project);
    ASSERT_TRUE(removed) << errorText(removed);
    EXPECT_TRUE(removed.value());
    EXPECT_FALSE(fileExists(source));
    EXPECT_FALSE(fileExists(stateFile()));
    EXPECT_TRUE(fileExists(dir / "state/m/other.source"));
    Result<bool> again = removeState(paths, project);
    ASSERT_TRUE(again) << errorText(again);
    EXPECT_FALSE(again.value());
}

} // namespace
} // namespace morl
