/*
 * Checks how command-line paths become a project and how its files are read into documents for the
 * daemon. collectProject settles the id, the working directory and the list of files; readProject
 * then reads those files, fills in the chunk to send for each and gathers the problems into one
 * error text. allowUnknownKinds and entitiesDir are set on the project between the two calls,
 * since they decide which kinds the read accepts. Each test builds its files in a temporary
 * directory of its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/project/project.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

using morl::testing::TempDir;

// Runs body with the current directory set to dir.
template <class F> auto inDirectory(const std::string& dir, F body) {
    // The current directory belongs to the whole process, so it is put back before returning, or
    // later relative paths would resolve in the wrong place. body has to return a value, as result
    // cannot be void.
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto result = body();
    std::filesystem::current_path(saved);
    return result;
}

// In web, two YAML files stand among things to pass over: a text file, a nested directory whose
// c.yaml must not be picked up, and a directory named like a YAML file. b is written before a, so
// creation order differs from name order.
class ProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("web/b.yml", "kind: f\nid: b\n");
        dir.write("web/a.yaml", "kind: f\nid: a\n");
        dir.write("web/notes.txt", "not read");
        dir.write("web/nested/c.yaml", "kind: f\nid: c\n");
        std::filesystem::create_directories(dir / "web/d.yaml"); // a directory, not a file
        dir.write("x.yaml", "kind: f\nid: x\n");
        std::filesystem::create_directories(dir / "empty");
    }

    TempDir dir;
};

TEST_F(ProjectTest, ADirectoryIsItsYamlFilesInNameOrderAndNamesTheProject) {
    // Three spellings of one directory. The last component as written would be empty for "web/"
    // and ".." for "web/nested/..", so the id has to come from the normalised path.
    for (std::string given : {dir / "web", dir / "web/", dir / "web/nested/.."}) {
        SCOPED_TRACE(given);
        Result<Project> p = collectProject({{given}, std::nullopt, std::nullopt});
        ASSERT_TRUE(p.ok()) << p.error().text;
        EXPECT_EQ(p.value().id, "web");
        EXPECT_EQ(p.value().pwd, dir / "web");
        ASSERT_EQ(p.value().files.size(), 2u);
        EXPECT_TRUE(p.value().files[0].path.ends_with("/a.yaml"));
        EXPECT_TRUE(p.value().files[1].path.ends_with("/b.yml"));
    }
    // Relative paths stay as given in messages; the project and pwd come from the absolute path.
    Result<Project> relative = inDirectory(dir / "web", [] {
        return collectProject({{"."}, std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative.value().id, "web");
    EXPECT_EQ(relative.value().files[0].path, "./a.yaml");
}

// A non-empty error means that the arguments must be refused with a message containing it; id and
// pwdWanted are then not looked at.
struct ArgsCase {
    const char* name;
    std::vector<std::string> paths; // relative to the test directory
    std::optional<std::string> project;
    std::optional<std::string> pwd;
    std::string id;        // expected, or empty when refused
    std::string pwdWanted; // relative to the test directory; "." for it
    std::string error;
};

void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.name;
}

// Without --pwd the working directory is the deepest one that holds everything given:
// web/nested/c.yaml with web/a.yaml gives web, and web/nested with x.yaml gives the test
// directory. Standard input has no place of its own, so alone it needs --pwd, and beside files it
// takes their directory.
const ArgsCase argsCases[] = {
    {"FilesNeedAProject",
     {"x.yaml", "web/a.yaml"},
     std::nullopt,
     std::nullopt,
     "",
     "",
     "--project is required unless exactly one directory is given"},
    {"TwoDirectoriesNeedAProject",
     {"web", "web/nested"},
     std::nullopt,
     std::nullopt,
     "",
     "",
     "--project is required"},
    // The project directory holds the files; the current directory only when named.
    {"FilesTakeTheirDirectory", {"web/a.yaml"}, "p", std::nullopt, "p", "web", ""},
    {"FilesTakeTheDirectoryHoldingThemAll",
     {"web/nested/c.yaml", "web/a.yaml"},
     "p",
     std::nullopt,
     "p",
     "web",
     ""},
    {"ADirectoryAndFilesTakeTheDirectoryHoldingThemAll",
     {"web/nested", "x.yaml"},
     "p",
     std::nullopt,
     "p",
     ".",
     ""},
    {"ProjectOverridesTheDirectoryName", {"web"}, "site", std::nullopt, "site", "web", ""},
    {"PwdIsMadeAbsolute", {"web"}, std::nullopt, "web/nested/", "web", "web/nested", ""},
    {"EmptyDirectoryIsRefused",
     {"empty"},
     std::nullopt,
     std::nullopt,
     "",
     "",
     "empty: no *.yaml or *.yml files in this directory"},
    {"MissingPathIsRefused",
     {"nothing.yaml"},
     "p",
     std::nullopt,
     "",
     "",
     "nothing.yaml: no such file or directory"},
    // The path is the mistake, not the missing --project.
    {"MissingDirectoryIsNamed",
     {"nothing"},
     std::nullopt,
     std::nullopt,
     "",
     "",
     "nothing: no such file or directory"},
    {"StandardInputNeedsAProject",
     {"-"},
     std::nullopt,
     std::nullopt,
     "",
     "",
     "reading standard input (-) needs --project ID"},
    {"StandardInputOnce", {"-", "-"}, "p", std::nullopt, "", "", "can be read once only"},
    {"StandardInputAloneNeedsPwd",
     {"-"},
     "p",
     std::nullopt,
     "",
     "",
     "reading standard input (-) alone needs --pwd DIR"},
    {"StandardInputTakesPwd", {"-"}, "p", ".", "p", ".", ""},
    {"StandardInputBesideFilesTakesTheirDirectory",
     {"-", "web/a.yaml"},
     "p",
     std::nullopt,
     "p",
     "web",
     ""},
    {"ProjectWithLineFeedIsRefused",
     {"x.yaml"},
     "a\nb",
     std::nullopt,
     "",
     "",
     "project id a\\nb holds a control character"},
    {"ProjectWithSlashIsRefused", {"x.yaml"}, "a/b", std::nullopt, "", "", "contains \"/\""},
    {"EmptyProjectIsRefused", {"x.yaml"}, "", std::nullopt, "", "", "must not be empty"},
};

// Joins the file tree of ProjectTest with a parameter; WithParamInterface is for fixtures that
// already derive from Test.
class Args : public ProjectTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(Args, ProjectIdAndPwd) {
    const ArgsCase& c = GetParam();
    // The paths of a case are relative, so the call has to run inside the test directory.
    Result<Project> p = inDirectory(dir.path(), [&] {
        return collectProject({c.paths, c.project, c.pwd});
    });
    if (!c.error.empty()) {
        ASSERT_FALSE(p.ok());
        EXPECT_NE(p.error().text.find(c.error), std::string::npos) << p.error().text;
        return;
    }
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_EQ(p.value().id, c.id);
    EXPECT_EQ(p.value().pwd, c.pwdWanted == "." ? dir.path() : dir / c.pwdWanted);
}

INSTANTIATE_TEST_SUITE_P(Project, Args, ::testing::ValuesIn(argsCases), morl::testing::CaseName{});

// files are written below p/, and an empty list of problems means that the read must succeed.
struct InputCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> problems; // each a substring of one line of the error, in order
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

const InputCase inputCases[] = {
    {"Fine", {{"a.yaml", "kind: f\nid: a\n"}, {"b.yaml", "kind: f\nid: b\n"}}, {}},
    {"Undecodable", {{"a.yaml", "kind: f\nid: a\n  b: [\n"}}, {"/a.yaml:3:4: "}},
    {"DuplicateKey",
     {{"a.yaml", "kind: f\nid: a\nid: b\n"}},
     {"/a.yaml:3:1: id: set again (first on line 2)"}},
    // The daemon's reader counts this line one too low.
    {"TabOnLineThree",
     {{"a.yaml", "kind: f\nid: a\n\tx: 1\n"}},
     {"/a.yaml:3:1: found a tab character that violates indentation"}},
    {"IdIsASequence",
     {{"a.yaml", "kind: f\nid: a\n---\nkind: f\nid: [a, b]\n"}},
     {"/a.yaml:5:5: id: expected a text, found a sequence"}},
    {"TriggersIsAText",
     {{"a.yaml", "kind: f\nid: a\nannotations:\n  triggers: x\n"}},
     {"/a.yaml:4:13: annotations.triggers: expected a sequence of texts, found a text"}},
    {"BlockItemIsAMapping",
     {{"a.yaml", "kind: f\nid: a\nannotations:\n  blocks:\n    - a\n    - {b: 1}\n"}},
     {"/a.yaml:6:7: annotations.blocks[1]: expected a text, found a mapping"}},
    {"DocumentIsASequence",
     {{"a.yaml", "- kind: f\n"}},
     {"/a.yaml:1:1: document: expected a mapping, found a sequence"}},
    {"IdWithLineFeed",
     {{"a.yaml", "kind: f\nid: \"a\\nb\"\n"}},
     {"/a.yaml:2: document 1: id a\\nb holds a control character"}},
    {"NoKindNoId",
     {{"a.yaml", "kind: f\nid: a\n---\nx: 1\n"}},
     {"/a.yaml:4: document 2 has no kind", "/a.yaml:4: document 2 has no id"}},
    {"EmptyDocument",
     {{"a.yaml", "kind: f\nid: a\n---\n---\nkind: f\nid: b\n"}},
     {"document 2 has no kind", "document 2 has no id"}},
    {"DuplicateAcrossFiles",
     {{"a.yaml", "kind: f\nid: a\n"}, {"b.yaml", "\n\nkind: f\nid: a\n"}},
     {"duplicate id a: ", "/a.yaml:2 and ", "/b.yaml:4"}},
    {"ControlKinds",
     {{"a.yaml", "kind: morl.internal/begin\nid: a\n---\nkind: morl.internal\nid: b\n"}},
     {"kind morl.internal/begin belongs to the protocol's control namespace",
      "kind morl.internal belongs to the protocol's control namespace"}},
    {"KindLeavingTheEntitiesDirectory",
     {{"a.yaml", "kind: a/../../bin/sh\nid: a\n"}},
     {"has a \"..\" component"}},
    // Each file is read on its own, so an alias cannot reach into another file.
    {"AliasIntoAnotherFile",
     {{"a.yaml", "kind: f\nid: a\nx: &shared 1\n"}, {"b.yaml", "kind: f\nid: b\nx: *shared\n"}},
     {"/b.yaml:3:4: found undefined alias"}},
    // Fits one file, but not the stream the daemon reads: a UTF-16 file.
    {"Utf16File",
     {{"a.yaml", "kind: f\nid: a\n"},
      {"b.yaml", std::string("\xFF\xFE", 2) +
                     std::string("i\0d\0:\0 \0b\0\n\0k\0i\0n\0d\0:\0 \0f\0\n\0", 26)}},
     {"/b.yaml: its documents read differently once the daemon joins the files"}},
};

class Inputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(Inputs, ProblemsAreAllNamedWithTheirPlace) {
    const InputCase& c = GetParam();
    TempDir dir;
    for (const auto& [name, content] : c.files)
        dir.write("p/" + name, content);
    Result<Project> p = collectProject({{dir / "p"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(p.ok()) << p.error().text;
    p.value().allowUnknownKinds = true; // the kind f is nowhere
    Result<void> problems = readProject(p.value());
    if (c.problems.empty()) {
        EXPECT_TRUE(problems) << problems.error().text;
        return;
    }
    ASSERT_FALSE(problems);
    // Each part is searched for after the end of the last one found, which checks order as well as
    // presence. A missing part leaves at unchanged, so the remaining ones are still tested.
    std::size_t at = 0;
    for (const std::string& part : c.problems) {
        std::size_t found = problems.error().text.find(part, at);
        EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in:\n" << problems.error().text;
        if (found != std::string::npos)
            at = found + part.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Project, Inputs, ::testing::ValuesIn(inputCases),
                         morl::testing::CaseName{});

// The daemon stores every data chunk followed by a line feed and reads them as one stream; the
// chunks of files laid out every which way must still give exactly the documents of the files.
TEST(Chunks, FilesStaySeparateDocumentsInTheDaemonsStream) {
    // The files begin or end in ways that plain joining could spoil: no final line feed, a closing
    // "...", a byte order mark, a %YAML directive, and a document on the same line as its "---".
    TempDir dir;
    dir.write("p/1.yaml", "kind: f\nid: one\nannotations:\n    blocks: []\n");
    dir.write("p/2.yaml", "kind: f\nid: two\nlast: no line feed at the end");
    dir.write("p/3.yaml", "# comments first\n\nkind: f\nid: three\n...\n");
    dir.write("p/4.yaml", "# nothing but a comment\n");
    dir.write("p/5.yaml", "\xEF\xBB\xBFkind: f\nid: five\n");
    dir.write("p/6.yaml", "%YAML 1.1\n---\nkind: f\nid: six\n---\nkind: f\nid: seven\n");
    dir.write("p/7.yaml", "--- {kind: f, id: eight}\n");
    Result<Project> p = collectProject({{dir / "p"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(p.ok());
    p.value().allowUnknownKinds = true;
    Result<void> problems = readProject(p.value());
    ASSERT_TRUE(problems) << problems.error().text;
    // Files are in name order, so index 3 is 4.yaml; it stays in the list with an empty chunk.
    EXPECT_TRUE(p.value().files[3].chunk.empty()) << "a file without documents is not sent";

    std::string buffer;
    for (const InputFile& file : p.value().files)
        if (!file.chunk.empty())
            buffer += file.chunk + "\n";
    DocumentReader reader(buffer);
    std::string ids;
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        ASSERT_TRUE(next.ok()) << next.error().text << "\n" << buffer;
        if (!next.value())
            break;
        // blocks: [] is empty but declared, so Blocks is set for one. The mark shows that the
        // annotation survives the join and stays with its own document.
        ids += next.value()->ID + (next.value()->Annotations.Blocks ? "(blocks)" : "") + " ";
    }
    EXPECT_EQ(ids, "one(blocks) two three five six seven eight ");
}

// A kind is installed here when the entities directory has its executable (or it has a field
// table); any other is refused where the document names it.
TEST(InstalledKinds, OnlyKindsWithAnExecutableOrATable) {
    TempDir dir;
    ::setenv("MORL_KINDS_PATH", (dir / "no-tables").c_str(), 1);
    // Only ok is a regular file with an execute bit. plain lacks the bit, folder is a directory,
    // and gone and okk have no entry, so these four are refused.
    dir.write("entities/ok", "#!/bin/sh\n", 0755);
    dir.write("entities/plain", "not executable", 0644);
    std::filesystem::create_directories(dir / "entities/folder");
    dir.write("p/a.yaml", "kind: ok\nid: a\n---\nkind: gone\nid: b\n---\nkind: plain\nid: c\n"
                          "---\nkind: folder\nid: d\n---\nkind: okk\nid: e\n");
    Result<Project> p = collectProject({{dir / "p"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(p.ok());
    // Must be set before readProject, which looks the kinds up there. allowUnknownKinds is left
    // alone, so unknown kinds are errors.
    p.value().entitiesDir = dir / "entities";
    Result<void> read = readProject(p.value());
    ::unsetenv("MORL_KINDS_PATH");
    // The variable is cleared by now, so this assertion, which leaves the test when it fails,
    // cannot carry it into a later test.
    ASSERT_FALSE(read);
    const std::string file = dir / "p/a.yaml";
    EXPECT_EQ(read.error().text,
              file + ":4:7: kind: gone: no such kind is installed here\n" + file +
                  ":7:7: kind: plain: no such kind is installed here\n" + file +
                  ":10:7: kind: folder: no such kind is installed here\n" + file +
                  ":13:7: kind: okk: no such kind is installed here (did you mean \"ok\"?)\n"
                  "a kind that only the machines the project is sent to have needs "
                  "--allow-unknown-kinds, which sends its documents unchecked");
    // The note is for a kind that is installed but has no field table; the refused kinds are not
    // named again.
    EXPECT_EQ(kindWarnings(p.value(), ""),
              (std::vector<std::string>{
                  "note: kind ok has no field table here: its documents are sent unchecked"}));
}

} // namespace
} // namespace morl::client
