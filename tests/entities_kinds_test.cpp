// The shipped entity kinds, each driven as the daemon drives it (three arguments, the three
// variables only, documents in normalised form) on a scratch directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/entity_runner.h"
#include "support/temp_dir.h"
#include "support/tree_listing.h"

namespace morl::testing {
namespace {

// Uses lstat, so a symbolic link is described as itself and not as what it points to; isLink,
// listing and the planted-link checks depend on that. A path that does not exist throws and so
// fails the test, instead of handing back a zeroed struct whose owner 0 would pass for root.
struct stat lstatOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("lstat " + path);
    return info;
}
// The mask drops the file type and keeps the set-user-ID, set-group-ID and sticky bits beside the
// nine permission bits: a regular file's st_mode of 0100640 gives 0640, and a 04755 file gives
// 04755, which a mask of 0777 would cut to 0755.
unsigned modeOf(const std::string& path) {
    return lstatOf(path).st_mode & 07777;
}
// The existence check comes first because lstatOf throws on a path that is gone, and the
// planted-link test asks this after a delete. The symlink lifecycle's link points to a name that
// is never created, so fileExists has to be true for a dangling link as well.
bool isLink(const std::string& path) {
    return fileExists(path) && S_ISLNK(lstatOf(path).st_mode);
}
std::string linkTarget(const std::string& path) {
    return std::filesystem::read_symlink(path).string();
}

// Every name below dir with its type and, for files, content: two equal listings mean that
// nothing below dir changed.
std::string listing(const std::string& dir) {
    std::vector<std::string> lines;
    // The iterator does not descend through links to directories by default, so a planted link
    // gives one entry of its own and what it points to is listed under its real name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string line = entry.path().string();
        struct stat info = lstatOf(line);
        // st_mode goes in whole, type bits included, so a file replaced by a directory or a
        // changed permission bit alters the line. Group and times are not part of it: a change in
        // those alone leaves two listings equal.
        line += " " + std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
        if (S_ISREG(info.st_mode))
            line += " " + readFile(entry.path().string());
        else if (S_ISLNK(info.st_mode))
            line += " -> " + linkTarget(entry.path().string());
        lines.push_back(line);
    }
    // Directory iteration has no fixed order, so without the sort two listings of an unchanged
    // tree could differ.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

// After a replacement the search goes on behind the inserted text, so a replacement that itself
// held the searched text would not be expanded again and the loop ends. The searched text must not
// be empty: find would match at each position while the text keeps growing.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Runs kinds against a scratch directory ("{dir}" in texts) with their documents, and the
// project directory ("{pwd}"), kept apart from it. The line kind keeps records below
// /var/lib/morl: it runs in a mount namespace whose /var/lib is varLib.
class KindTest : public ::testing::Test {
public:
    TempDir scratch;
    // Documents and source files are written here and not in scratch, so a listing of scratch or a
    // count of its entries sees only what the test put there and what the kind made.
    TempDir project;
    TempDir varLib;
    DocumentFiles documents;
    // Numbers the documents of one test. Each test gets a new fixture, so it starts at 0 and the
    // first document is .doc1; the lifecycle test relies on this when it opens .doc2, the document
    // of its second action.
    int written = 0;

    // Used on the documents and on the expected output alike, so a test writes {dir} in both and
    // they come out with the same scratch path.
    std::string expand(std::string text) const {
        replaceAll(text, "{dir}", scratch.path());
        replaceAll(text, "{pwd}", project.path());
        return text;
    }
    std::string at(const std::string& relative) const { return scratch / relative; }

    // Writes yaml as the next temporary document and returns its path.
    std::string document(const std::string& yaml) {
        // The counter goes up before it is used, so each call gets a file name of its own. An
        // update that is given a previous document therefore has both files side by side, the new
        // one with the lower number because act writes it first.
        std::string path = project / (".doc" + std::to_string(++written));
        documents.write(path, expand(yaml));
        return path;
    }

    // Runs one action and returns its status and output without judging them, for tests that check
    // more or less than expectAction does. The id is fixed to "e", which is why refusals read
    // "file e: error: ...". A test that needs another id has to build its own ActionCall.
    ActionOutcome act(const std::string& kind, const std::string& action, const std::string& yaml,
                      const std::string& oldYaml = "", std::vector<std::string> environment = {}) {
        ActionCall call{entityPath(kind),      action, "e", document(yaml), "", project.path(), {},
                        std::move(environment)};
        // varLib lives as long as the fixture, so what a create records in one call is still there
        // for the delete in a later one. Without the wrapper the kind would use the /var/lib/morl
        // of the machine the tests run on.
        if (kind == "line")
            call.wrapper = withVarLib(varLib.path());
        // An empty oldYaml means that the call has no previous document, and oldDocument then
        // stays empty.
        if (!oldYaml.empty())
            call.oldDocument = document(oldYaml);
        return runAction(call);
    }

    // Expects an action to exit with status and print exactly output ("{dir}" expanded).
    void expectAction(const std::string& kind, const std::string& action, const std::string& yaml,
                      int status, const std::string& output) {
        // The trace names the kind and action in a failure, which matters in the lifecycle test,
        // where the same document goes through this method ten times.
        SCOPED_TRACE(kind + " " + action);
        ActionOutcome outcome = act(kind, action, yaml);
        EXPECT_EQ(outcome.status, status) << outcome.output;
        // The output is compared whole, so an extra line fails as much as a lost one, and an
        // expected "" asserts that the action printed nothing.
        EXPECT_EQ(outcome.output, expand(output));
    }
};

// One kind's whole life on the machine: compare before anything exists, create, idempotent
// create and update, drift found by compare with its reason, update repairing it, delete,
// and delete once more.
struct Lifecycle {
    const char* name;
    const char* kind;
    // The same text is used for each step of the life. What changes between the steps is the
    // machine, through setup and drift, or a source file that the document names.
    std::string document;
    std::function<void(const KindTest&)> setup;
    std::string missing; // compare before the create
    std::string created;
    std::function<void(const KindTest&)> matches; // the machine as the document says
    std::function<void(const KindTest&)> drift;   // changes the machine behind morl's back
    // The exact output of the compare after the drift, one part for each difference; repaired is
    // the update's output for the same differences. The order of the lines counts, and it need not
    // be the same in both: the directory row has mode before owner here and owner before mode in
    // the update.
    std::string driftReason;
    std::string repaired;
    std::string deleted;
    std::function<void(const KindTest&)> gone; // the machine after the delete
    // A delete of what is already gone still exits with status 0 and says so in one line.
    std::string deletedAgain;
};

// googletest finds this by the parameter's namespace and uses it when it prints a parameter.
// Without it, it would print the struct's raw bytes.
void PrintTo(const Lifecycle& c, std::ostream* out) {
    *out << c.name;
}

// A new fixture is built for each parameter, so no lifecycle sees the scratch directory or the
// records of another.
class KindLifecycleTest : public KindTest, public ::testing::WithParamInterface<Lifecycle> {};

// The stream is a temporary that is closed at the end of its statement, so the content is on the
// file before the chmod and before the next action reads it. The mode is set by chmod because the
// mode at creation is subject to the umask; a file that already exists keeps its owner and has its
// mode changed.
void writeAt(const KindTest& t, const std::string& relative, const std::string& content,
             mode_t mode = 0644) {
    std::string path = t.at(relative);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// The scratch directories do not exist yet when this table is built, so its texts hold {dir} for
// expectAction to expand, and its functions get the running fixture and ask it for paths.
const Lifecycle lifecycles[] = {
    {"file_content", "file",
     "kind: file\nid: e\npath: '{dir}/motd'\ncontent: |\n    Hello\nmode: \"0640\"\n",
     [](const KindTest&) {}, "file {dir}/motd: missing\n", "file {dir}/motd: created\n",
     [](const KindTest& t) {
         // The literal block gives its one line with a line feed at the end, so the wanted content
         // is 6 bytes. The drift changes content and mode together, and the compare has to report
         // both differences, not stop at the first.
         EXPECT_EQ(readFile(t.at("motd")), "Hello\n");
         EXPECT_EQ(modeOf(t.at("motd")), 0640u);
     },
     [](const KindTest& t) { writeAt(t, "motd", "Bye\n", 0600); },
     "file {dir}/motd: content differs\n"
     "--- {dir}/motd (now)\n"
     "+++ {dir}/motd (wanted)\n"
     "@@ -1 +1 @@\n"
     "-Bye\n"
     "+Hello\n"
     "file {dir}/motd: mode: is 0600, want 0640\n",
     "file {dir}/motd: content changed\nfile {dir}/motd: mode changed from 0600 to 0640\n",
     "file {dir}/motd: removed\n",
     [](const KindTest& t) { EXPECT_FALSE(fileExists(t.at("motd"))); },
     "file {dir}/motd: already gone\n"},
    // The source is read when the action runs: a changed source file is drift.
    {"file_source", "file",
     "kind: file\nid: e\npath: '{dir}/banner'\nsource: src/banner\nmode: 0644\n",
     [](const KindTest& t) {
         // A source is relative to the project directory, so this is the file that "source:
         // src/banner" names. It has to exist before the create, which would otherwise refuse the
         // document.
         std::filesystem::create_directories(t.project / "src");
         std::ofstream(t.project / "src/banner") << "v1\n";
     },
     "file {dir}/banner: missing\n", "file {dir}/banner: created\n",
     [](const KindTest& t) {
         // Compared with the source as it is now and not with a fixed text: this check runs again
         // after the drift has rewritten the source to v2, and then the target must hold v2.
         EXPECT_EQ(readFile(t.at("banner")), readFile(t.project / "src/banner"));
         EXPECT_EQ(modeOf(t.at("banner")), 0644u);
     },
     [](const KindTest& t) { std::ofstream(t.project / "src/banner") << "v2\n"; },
     "file {dir}/banner: content differs\n--- {dir}/banner (now)\n+++ {dir}/banner (wanted)\n"
     "@@ -1 +1 @@\n-v1\n+v2\n",
     "file {dir}/banner: content changed\n", "file {dir}/banner: removed\n",
     [](const KindTest& t) { EXPECT_FALSE(fileExists(t.at("banner"))); },
     "file {dir}/banner: already gone\n"},
    {"directory", "directory",
     "kind: directory\nid: e\npath: '{dir}/d'\nmode: \"0750\"\nowner: daemon\ngroup: 0\n",
     [](const KindTest&) {}, "directory {dir}/d: missing\n", "directory {dir}/d: created\n",
     [](const KindTest& t) {
         // lstat makes sure that a real directory was made and not a link to one. Giving it to
         // daemon takes root, so this case needs the tests to run as root.
         struct stat info = lstatOf(t.at("d"));
         EXPECT_TRUE(S_ISDIR(info.st_mode));
         EXPECT_EQ(info.st_mode & 07777, 0750u);
         EXPECT_EQ(info.st_uid, 1u); // daemon
         // The document gives the owner as a name and the group as the number 0, so both forms of
         // an account are covered in one case.
         EXPECT_EQ(info.st_gid, 0u);
     },
     [](const KindTest& t) {
         ::chmod(t.at("d").c_str(), 0755);
         ::chown(t.at("d").c_str(), 0, 0);
     },
     "directory {dir}/d: mode: is 0755, want 0750\n"
     "directory {dir}/d: owner: is root, want daemon\n",
     "directory {dir}/d: owner changed from root to daemon\n"
     "directory {dir}/d: mode changed from 0755 to 0750\n",
     "directory {dir}/d: removed\n", [](const KindTest& t) { EXPECT_FALSE(fileExists(t.at("d"))); },
     "directory {dir}/d: already gone\n"},
    {"symlink", "symlink", "kind: symlink\nid: e\npath: '{dir}/link'\ntarget: '{dir}/a'\n",
     [](const KindTest&) {}, "symlink {dir}/link: missing\n",
     "symlink {dir}/link: created, pointing to {dir}/a\n",
     [](const KindTest& t) {
         // The ASSERT returns from this function only, so the lifecycle goes on to its next step.
         // It keeps linkTarget, which throws on a path that is not a link, from being reached.
         ASSERT_TRUE(isLink(t.at("link")));
         EXPECT_EQ(linkTarget(t.at("link")), t.at("a"));
     },
     [](const KindTest& t) {
         // remove takes away the link and not its target, and it must come first because
         // create_symlink fails when the name is taken.
         std::filesystem::remove(t.at("link"));
         std::filesystem::create_symlink(t.at("b"), t.at("link"));
     },
     "symlink {dir}/link: target: is {dir}/b, want {dir}/a\n",
     "symlink {dir}/link: target changed from {dir}/b to {dir}/a\n",
     "symlink {dir}/link: removed\n",
     [](const KindTest& t) { EXPECT_FALSE(fileExists(t.at("link"))); },
     "symlink {dir}/link: already gone\n"},
    // The file keeps its other lines, its mode and its owner through every change.
    {"line", "line", "kind: line\nid: e\npath: '{dir}/conf'\nline: x = 1\n",
     [](const KindTest& t) {
         // Mode 0600 and owner 1 are not what a file newly written by root would normally have, so
         // a kind that replaced the file without carrying them over would fail the checks that
         // follow.
         writeAt(t, "conf", "one\ntwo\n", 0600);
         ::chown(t.at("conf").c_str(), 1, 1);
     },
     "line {dir}/conf: absent\n", "line {dir}/conf: line added\n",
     [](const KindTest& t) {
         // The other lines in their order, the line once (appended, or its first copy kept).
         std::string content = readFile(t.at("conf"));
         EXPECT_TRUE(content == "one\ntwo\nx = 1\n" || content == "one\nx = 1\ntwo\n") << content;
         EXPECT_EQ(modeOf(t.at("conf")), 0600u);
         EXPECT_EQ(lstatOf(t.at("conf")).st_uid, 1u);
     },
     [](const KindTest& t) {
         // Rewrites the file in place, so the owner and mode from setup stay. The second copy is
         // the drift: with the first kept and the last removed, the update leaves "one\nx =
         // 1\ntwo\n", the second form that the check above accepts.
         std::ofstream(t.at("conf"), std::ios::trunc) << "one\nx = 1\ntwo\nx = 1\n";
     },
     "line {dir}/conf: present 2 times, want once\n",
     "line {dir}/conf: line was present 2 times, now once\n", "line {dir}/conf: removed\n",
     [](const KindTest& t) {
         // Both earlier histories end here: whether the line stood last or in the middle, taking
         // it out leaves the two original lines in their order.
         EXPECT_EQ(readFile(t.at("conf")), "one\ntwo\n");
         EXPECT_EQ(modeOf(t.at("conf")), 0600u);
         EXPECT_EQ(lstatOf(t.at("conf")).st_uid, 1u);
     },
     "line {dir}/conf: already gone\n"},
};

TEST_P(KindLifecycleTest, CreateCompareDriftUpdateDelete) {
    const Lifecycle& c = GetParam();
    c.setup(*this);
    // Status 1 from a compare means that the machine differs, which is an answer and not a refused
    // document; those exit with 2. This call writes .doc1 and the create below writes .doc2.
    expectAction(c.kind, "compare", c.document, 1, c.missing);
    expectAction(c.kind, "create", c.document, 0, c.created);
    c.matches(*this);
    // Every document after the first of a run begins with "---", as the daemon writes them.
    EXPECT_EQ(readFile(project / ".doc2").rfind("---\n", 0), 0u);

    // From here to the drift nothing is to be done, and the empty output is the proof: a kind that
    // rewrote the same state and reported it would fail, though the machine looked right
    // afterwards.
    expectAction(c.kind, "compare", c.document, 0, "");
    expectAction(c.kind, "create", c.document, 0, "");
    expectAction(c.kind, "update", c.document, 0, "");
    c.matches(*this);

    // The drift goes around the kind, so the compare has to find it by looking at the machine and
    // cannot rely on what the last create did.
    c.drift(*this);
    expectAction(c.kind, "compare", c.document, 1, c.driftReason);
    expectAction(c.kind, "update", c.document, 0, c.repaired);
    c.matches(*this);
    // A silent compare after the repair shows that compare and update agree on what is right. An
    // update that repaired only part of the differences would be caught here.
    expectAction(c.kind, "compare", c.document, 0, "");

    expectAction(c.kind, "delete", c.document, 0, c.deleted);
    c.gone(*this);
    // The second delete must succeed too, with a line of its own, so repeating a delete is no
    // error.
    expectAction(c.kind, "delete", c.document, 0, c.deletedAgain);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindLifecycleTest, ::testing::ValuesIn(lifecycles), CaseName());

// A refused document: status 2, one line saying what is wrong, nothing touched.
struct Refusal {
    // The message is the full expected output with its line feed, not a fragment, so a refusal
    // that printed a second line would fail.
    const char* kind;
    std::string document;
    std::string message;
    // Most rows refuse the document on a create and leave this out. The others name an action the
    // kind does not know, or show that a delete or a compare checks the field too.
    const char* action = "create";
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.document;
}

// Nothing is set up before the refusal, so the scratch directory is still empty when the action
// runs.
class KindRefusalTest : public KindTest, public ::testing::WithParamInterface<Refusal> {};

// The documents pass through two layers of escapes: "\\e" here is \e in the YAML, which is the
// byte 0x1b, and the expected "\\x1b" is the four visible characters that the message shows for
// it. The mode 8192 is 020000 in octal, above the largest mode 07777, which is 4095. Content 42
// and version 1.5 are refused because YAML reads them as numbers; they are not turned back into
// text.
const Refusal refusals[] = {
    {"file", "kind: file\nid: e\ncontent: x\n", "file e: error: missing field \"path\"\n"},
    {"file", "kind: file\nid: e\npath: etc/motd\ncontent: x\n",
     "file e: error: field \"path\" must be an absolute path, not \"etc/motd\"\n"},
    // A value that a line shows is shown with its control bytes escaped.
    {"file", "kind: file\nid: e\npath: \"etc/\\e[31mred\\rx\"\ncontent: x\n",
     "file e: error: field \"path\" must be an absolute path, not \"etc/\\x1b[31mred\\x0dx\"\n"},
    {"file", "kind: file\nid: e\npath: [/etc/motd]\ncontent: x\n",
     "file e: error: field \"path\" must be text, not a list\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/../x'\ncontent: x\n",
     "file e: error: field \"path\" must be a plain absolute path (no \"//\", \".\" or \"..\")\n"},
    {"file", "kind: file\nid: e\npath: \"{dir}/a\\0b\"\ncontent: x\n",
     "file e: error: field \"path\" must not hold a NUL character\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\n",
     "file e: error: missing field \"content\" (or \"source\")\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: 42\n",
     "file e: error: field \"content\" must be text, not an integer (put it in quotes)\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nsource: y\n",
     "file e: error: give either \"content\" or \"source\", not both\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\nsource: /etc/passwd\n",
     "file e: error: field \"source\" must be a path relative to the project directory, not "
     "\"/etc/passwd\"\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\nsource: absent\n",
     "file e: error: cannot read source {pwd}/absent: No such file or directory\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: 8192\n",
     "file e: error: field \"mode\" must be permission bits written in octal such as \"0644\", "
     "not 8192\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: true\n",
     "file e: error: field \"mode\" must be octal text such as \"0644\", not a boolean\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nowner: no-such-user-of-morl\n",
     "file e: error: field \"owner\" names no user of this machine: \"no-such-user-of-morl\"\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\ngroup: -3\n",
     "file e: error: field \"group\" is not a valid group number\n"},
    {"file", "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\n",
     "file e: error: unknown action \"apply\"\n", "apply"},
    {"directory", "kind: directory\nid: e\nmode: \"0755\"\n",
     "directory e: error: missing field \"path\"\n"},
    {"directory", "kind: directory\nid: e\npath: d\n",
     "directory e: error: field \"path\" must be an absolute path, not \"d\"\n"},
    {"directory", "kind: directory\nid: e\npath: '{dir}/d'\nmode: rwxr-xr-x\n",
     "directory e: error: field \"mode\" must be permission bits written in octal such as "
     "\"0644\", not \"rwxr-xr-x\"\n"},
    {"directory", "kind: directory\nid: e\npath: '{dir}/d'\ngroup: {a: 1}\n",
     "directory e: error: field \"group\" must be a group name or number, not a mapping\n"},
    {"directory", "kind: directory\nid: e\npath: '{dir}/d'\n",
     "directory e: error: unknown action \"remove\"\n", "remove"},
    {"symlink", "kind: symlink\nid: e\npath: '{dir}/l'\n",
     "symlink e: error: missing field \"target\"\n"},
    {"symlink", "kind: symlink\nid: e\npath: '{dir}/l'\ntarget: 1.5\n",
     "symlink e: error: field \"target\" must be text, not a number (put it in quotes)\n"},
    {"line", "kind: line\nid: e\npath: '{dir}/f'\nline: |\n    a\n    b\n",
     "line e: error: field \"line\" must be one line\n"},
    {"line", "kind: line\nid: e\npath: '{dir}/f'\nline: \"\"\n",
     "line e: error: field \"line\" must not be empty\n"},
    {"line", "kind: line\nid: e\npath: relative\nline: a\n",
     "line e: error: field \"path\" must be an absolute path, not \"relative\"\n", "delete"},
    {"package", "kind: package\nid: e\nversion: \"1.0\"\n",
     "package e: error: missing field \"name\"\n"},
    {"package", "kind: package\nid: e\nname: -oAPT::Get::Trivial-Only=false\n",
     "package e: error: field \"name\" must be a package name, not "
     "\"-oAPT::Get::Trivial-Only=false\"\n"},
    {"package", "kind: package\nid: e\nname: 'nginx curl'\n",
     "package e: error: field \"name\" must be a package name, not \"nginx curl\"\n"},
    {"package", "kind: package\nid: e\nname: nginx\nversion: 1.5\n",
     "package e: error: field \"version\" must be text, not a number (put it in quotes)\n"},
    {"package", "kind: package\nid: e\nname: nginx\nversion: 'latest; rm'\n",
     "package e: error: field \"version\" must be a package version, not \"latest; rm\"\n",
     "compare"},
};

TEST_P(KindRefusalTest, RefusesBeforeTouchingAnything) {
    const Refusal& c = GetParam();
    // Taken before the call and compared after it, so a target written before the document was
    // found wrong would show. The document itself goes to the project directory and does not
    // disturb this.
    std::string before = listing(scratch.path());
    expectAction(c.kind, c.action, c.document, 2, c.message);
    EXPECT_EQ(listing(scratch.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindRefusalTest, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // The part of the message before its first colon, such as "file e",
                             // is cut off because the kind is already put in front. The index is
                             // passed along because googletest needs each name to be unique and
                             // two rows can have the same message.
                             return indexedName(info.index, std::string(info.param.kind) + " " +
                                                                info.param.message.substr(
                                                                    info.param.message.find(':')));
                         });

// What every compiled kind answers before it reads a field: a call with the id missing, an
// action it does not know and a document that cannot be opened are refused, named by the
// kind and (once given) the id.
class KindCallTest : public KindTest, public ::testing::WithParamInterface<const char*> {};

// The document holds an id and no other field, so it would fail on its fields if they were read.
// That the answers speak of the call instead shows which check comes first.
TEST_P(KindCallTest, RefusesAMalformedCall) {
    const std::string kind = GetParam();
    // The shell drops the id: the kind is started with the action only.
    ActionOutcome outcome = runAction({entityPath(kind),
                                       "compare",
                                       "e",
                                       document("id: e\n"),
                                       "",
                                       project.path(),
                                       {"/bin/sh", "-c", "exec \"$0\" \"$1\""}});
    // In the shell's command, $0 is the kind's program and $1 the action; the id arrives as $2,
    // which the script does not pass on. A call this short has no id to name, so the usage line
    // stands alone.
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_EQ(outcome.output,
              "usage: " + kind +
                  " create|update|compare|delete ID (with MORL_DOCUMENT set), or --fields\n");

    expectAction(kind, "apply", "id: e\n", 2, kind + " e: error: unknown action \"apply\"\n");

    // The document path is given directly instead of through document(), which would create the
    // file. A delete is held to this as well: without its document it fails and does not report
    // that the thing is gone.
    outcome = runAction({entityPath(kind), "delete", "e", at("absent"), "", project.path(), {}});
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_EQ(outcome.output, kind + " e: error: cannot open document " + at("absent") +
                                  ": No such file or directory\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindCallTest,
                         ::testing::Values("file", "directory", "symlink", "line", "command",
                                           "service", "user", "group"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A symbolic link planted where a kind's path points: the link is never followed, so what
// it points to stays exactly as it was.
struct PlantedLink {
    const char* kind;
    std::string document; // path is {dir}/p
    bool targetIsDirectory;
    // Holds for the update as well as the create: both have to refuse with the same status and the
    // same line.
    int createStatus;
    std::string createOutput;
    std::string compareOutput;
    int deleteStatus;
    std::string deleteOutput;
    // The kinds differ here: file removes the link at its path, while directory and line keep it
    // as something that is not theirs. In each case the delete exits with 0.
    bool linkRemovedByDelete;
};

void PrintTo(const PlantedLink& c, std::ostream* out) {
    *out << c.kind;
}

class PlantedLinkTest : public KindTest, public ::testing::WithParamInterface<PlantedLink> {};

// The wanted modes 0666 and 0777 differ from the victim's 0600 and 0700, and the wanted contents
// from "secret", so a kind that followed the link would leave a visible change on the victim.
const PlantedLink plantedLinks[] = {
    {"file", "kind: file\nid: e\npath: '{dir}/p'\ncontent: owned\nmode: \"0666\"\n", false, 1,
     "file {dir}/p: error: is a symbolic link; refusing to follow or replace it\n",
     "file {dir}/p: is a symbolic link\n", 0, "file {dir}/p: removed\n", true},
    {"directory", "kind: directory\nid: e\npath: '{dir}/p'\nmode: \"0777\"\n", true, 1,
     "directory {dir}/p: error: is a symbolic link; refusing to follow or replace it\n",
     "directory {dir}/p: is a symbolic link\n", 0, "directory {dir}/p: kept: not a directory\n",
     false},
    {"line", "kind: line\nid: e\npath: '{dir}/p'\nline: owned\n", false, 1,
     "line {dir}/p: error: is a symbolic link; refusing to follow it\n",
     "line {dir}/p: is a symbolic link\n", 0, "line {dir}/p: kept: not a regular file\n", false},
};

TEST_P(PlantedLinkTest, NeverFollowsIt) {
    const PlantedLink& c = GetParam();
    std::string victim = at("victim");
    if (c.targetIsDirectory) {
        std::filesystem::create_directory(victim);
        ::chmod(victim.c_str(), 0700);
    } else {
        writeAt(*this, "victim", "secret\n", 0600);
    }
    // The victim lies in the scratch directory too, so the listing taken next covers the link with
    // its target and the victim with its mode, owner and content.
    std::filesystem::create_symlink(victim, at("p"));
    std::string before = listing(scratch.path());

    expectAction(c.kind, "create", c.document, c.createStatus, c.createOutput);
    expectAction(c.kind, "update", c.document, c.createStatus, c.createOutput);
    expectAction(c.kind, "compare", c.document, 1, c.compareOutput);
    // One comparison after three actions: a change made by the create, the update or the compare
    // shows here.
    EXPECT_EQ(listing(scratch.path()), before);

    expectAction(c.kind, "delete", c.document, c.deleteStatus, c.deleteOutput);
    // The file row expects the link to be gone, the other two expect it still in place. The
    // listing cannot be used for this, so the victim's mode and content are checked on their own
    // below.
    EXPECT_EQ(isLink(at("p")), !c.linkRemovedByDelete);
    EXPECT_EQ(modeOf(victim), c.targetIsDirectory ? 0700u : 0600u);
    if (!c.targetIsDirectory) {
        EXPECT_EQ(readFile(victim), "secret\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLinkTest, ::testing::ValuesIn(plantedLinks),
                         [](const ::testing::TestParamInfo<PlantedLink>& info) {
                             return std::string(info.param.kind);
                         });

// The forms a mode may arrive in: quoted octal, or the integer YAML reads from a plain octal
// number; anything that cannot be permission bits is refused.
struct ModeForm {
    const char* yaml;
    // Holds the permission bits themselves, written in octal here, whatever the form in the
    // document.
    int mode; // -1: refused
};

TEST_F(KindTest, ModeFormsOfTheFileKind) {
    // Text is read as octal digits, a number by its value: "644" in quotes is 0644, and so is a
    // bare 420, since 6*64 + 4*8 + 4 = 420. The limit is tried on both sides: 4095 is 07777 and
    // accepted, 4096 is 010000 and refused. "0999" has digits that octal does not know.
    const ModeForm forms[] = {
        {"\"0644\"", 0644}, {"0644", 0644}, {"420", 0644},   {"\"644\"", 0644}, {"\"4755\"", 04755},
        {"0o750", 0750},    {"\"0\"", 0},   {"4095", 07777}, {"4096", -1},      {"\"10000\"", -1},
        {"\"0999\"", -1},   {"-1", -1},     {"\"\"", -1},    {"6.44", -1},
    };
    for (const ModeForm& form : forms) {
        SCOPED_TRACE(form.yaml);
        std::string yaml = std::string("kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: ") +
                           form.yaml + "\n";
        ActionOutcome outcome = act("file", "create", yaml);
        // A refused form must leave no file behind, and with none made there is nothing to remove
        // before the next form.
        if (form.mode < 0) {
            EXPECT_EQ(outcome.status, 2) << outcome.output;
            EXPECT_FALSE(fileExists(at("f")));
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(modeOf(at("f")), static_cast<unsigned>(form.mode));
        // Shown as four octal digits whatever the form.
        ::chmod(at("f").c_str(), 01);
        // The chmod above sets 0001, a mode that none of the accepted forms asks for, so the
        // compare has a difference to show even for mode 0. Four octal digits and the closing NUL
        // fit in the eight bytes.
        char shown[8];
        std::snprintf(shown, sizeof shown, "%04o", form.mode);
        EXPECT_EQ(act("file", "compare", yaml).output,
                  expand("file {dir}/f: mode: is 0001, want " + std::string(shown) + "\n"));
        // The next form must start without the file; otherwise its create would be a change of an
        // existing file and a refused form would seem to have made one.
        std::filesystem::remove(at("f"));
    }
}

TEST_F(KindTest, FileContentIsWrittenByteForByteWithoutLeavingTemporaryFiles) {
    const char* doc =
        "kind: file\nid: e\npath: '{dir}/f'\ncontent: \"no newline\\x01\\t\\u00e9\"\n";
    expectAction("file", "create", doc, 0, "file {dir}/f: created\n");
    EXPECT_EQ(readFile(at("f")), "no newline\x01\t\xc3\xa9");
    // The document names no mode, so this is the kind's default for a new file.
    EXPECT_EQ(modeOf(at("f")), 0644u);

    // Empty content is a value and not a missing field: the file is emptied, and the compare then
    // finds it as wanted.
    const char* empty = "kind: file\nid: e\npath: '{dir}/f'\ncontent: \"\"\n";
    expectAction("file", "update", empty, 0, "file {dir}/f: content changed\n");
    EXPECT_EQ(readFile(at("f")), "");
    expectAction("file", "compare", empty, 0, "");
    // Only the file itself: every temporary file was renamed or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Documents and sources are read in growing steps; large ones must arrive whole, in order.
TEST_F(KindTest, FileReadsLargeDocumentsAndSourcesWhole) {
    std::string content;
    // Numbered lines make each one different, so a piece that was lost, doubled or out of order
    // changes the content. The loop stops at the first line that reaches 200000 bytes.
    for (int line = 0; content.size() < 200000; ++line)
        content += "line " + std::to_string(line) + " of a large file\n";
    std::string block;
    for (std::size_t start = 0; start < content.size();) {
        // The content ends with a line feed, so find succeeds for each start and the + 1 takes the
        // line feed along. Each line gets the four spaces of indentation that the literal block
        // strips again.
        std::size_t end = content.find('\n', start) + 1;
        block += "    " + content.substr(start, end - start);
        start = end;
    }
    std::string doc = "kind: file\nid: e\npath: '{dir}/big'\ncontent: |\n" + block;
    expectAction("file", "create", doc, 0, "file {dir}/big: created\n");
    EXPECT_EQ(readFile(at("big")), content);
    expectAction("file", "compare", doc, 0, "");

    // The odd size leaves a last piece that is not full, whichever even step the reader uses.
    std::string source(300001, '\0');
    // The values repeat after 251 bytes, a prime, so pieces of a power-of-two size that were
    // swapped or lost would not line up. They include 0 and bytes that are not valid UTF-8, which
    // a source file may hold.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(project / "blob", std::ios::binary) << source;
    std::string sourced = "kind: file\nid: e\npath: '{dir}/blob'\nsource: blob\n";
    expectAction("file", "create", sourced, 0, "file {dir}/blob: created\n");
    EXPECT_EQ(readFile(at("blob")), source);
    expectAction("file", "compare", sourced, 0, "");
}

TEST_F(KindTest, FileUpdateWithThePreviousDocumentKeepsUnaskedModeAndOwner) {
    // Mode 0600 and owner 1 are neither what a new file gets nor named in the two documents, so
    // they survive only if the update takes them over from the file that is there.
    writeAt(*this, "f", "old\n", 0600);
    ::chown(at("f").c_str(), 1, 1);
    ActionOutcome outcome =
        act("file", "update", "kind: file\nid: e\npath: '{dir}/f'\ncontent: new\n",
            "kind: file\nid: e\npath: '{dir}/f'\ncontent: old\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, expand("file {dir}/f: content changed\n"));
    // A plain YAML text has no line feed at its end, so the result is the three bytes "new"
    // although the old file ended with one.
    EXPECT_EQ(readFile(at("f")), "new");
    EXPECT_EQ(modeOf(at("f")), 0600u);
    EXPECT_EQ(lstatOf(at("f")).st_uid, 1u);
    EXPECT_EQ(lstatOf(at("f")).st_gid, 1u);
}

// What stands at a kind's path and is not what the kind makes: a create refuses to replace it,
// a delete keeps it and says so in its one outcome line, and succeeds, so that the run goes on.
TEST_F(KindTest, KindsLeaveWhatIsNotTheirs) {
    std::filesystem::create_directory(at("dir"));
    writeAt(*this, "dir/inside", "x");
    writeAt(*this, "regular", "data\n", 0640);
    std::string before = listing(scratch.path());
    // Status 1 stands for a valid document that cannot be carried out here, unlike the 2 of a
    // refused one. The same obstacle gives a delete status 0: a wrong type is kept with its
    // reason, and a path whose parent directory does not exist counts as already gone.
    const struct {
        const char* kind;
        const char* action;
        const char* document;
        int status;
        const char* output;
    } cases[] = {
        {"file", "create", "kind: file\nid: e\npath: '{dir}/dir'\ncontent: x\n", 1,
         "file {dir}/dir: error: is not a regular file; refusing to replace it\n"},
        {"file", "create", "kind: file\nid: e\npath: '{dir}/none/f'\ncontent: x\n", 1,
         "file {dir}/none/f: error: cannot open directory {dir}/none: No such file or directory\n"},
        {"directory", "create", "kind: directory\nid: e\npath: '{dir}/regular'\n", 1,
         "directory {dir}/regular: error: is not a directory; refusing to replace it\n"},
        {"directory", "create", "kind: directory\nid: e\npath: '{dir}/none/d'\n", 1,
         "directory {dir}/none/d: error: parent directory {dir}/none does not exist\n"},
        {"symlink", "create", "kind: symlink\nid: e\npath: '{dir}/regular'\ntarget: /x\n", 1,
         "symlink {dir}/regular: error: is not a symbolic link; refusing to replace it\n"},
        {"symlink", "create", "kind: symlink\nid: e\npath: '{dir}/dir'\ntarget: /x\n", 1,
         "symlink {dir}/dir: error: is a directory; refusing to replace it\n"},
        {"line", "create", "kind: line\nid: e\npath: '{dir}/dir'\nline: x\n", 1,
         "line {dir}/dir: error: is not a regular file\n"},
        {"file", "delete", "kind: file\nid: e\npath: '{dir}/dir'\ncontent: x\n", 0,
         "file {dir}/dir: kept: not a regular file\n"},
        {"directory", "delete", "kind: directory\nid: e\npath: '{dir}/regular'\n", 0,
         "directory {dir}/regular: kept: not a directory\n"},
        {"directory", "delete", "kind: directory\nid: e\npath: '{dir}/dir'\n", 0,
         "directory {dir}/dir: kept: not empty\n"},
        {"symlink", "delete", "kind: symlink\nid: e\npath: '{dir}/regular'\ntarget: /x\n", 0,
         "symlink {dir}/regular: kept: not a symbolic link\n"},
        {"line", "delete", "kind: line\nid: e\npath: '{dir}/dir'\nline: x\n", 0,
         "line {dir}/dir: kept: not a regular file\n"},
        {"file", "delete", "kind: file\nid: e\npath: '{dir}/none/f'\ncontent: x\n", 0,
         "file {dir}/none/f: already gone\n"},
        {"line", "delete", "kind: line\nid: e\npath: '{dir}/regular'\nline: x\n", 0,
         "line {dir}/regular: already gone\n"},
    };
    for (const auto& c : cases)
        expectAction(c.kind, c.action, c.document, c.status, c.output);
    // The rows run one after another on the same tree, so each has to leave it as it was for the
    // next one to meet its obstacle; one comparison at the end covers them together.
    EXPECT_EQ(listing(scratch.path()), before);
}

TEST_F(KindTest, DirectoryDeleteKeepsADirectoryThatIsNotEmpty) {
    const char* doc = "kind: directory\nid: e\npath: '{dir}/d'\n";
    expectAction("directory", "create", doc, 0, "directory {dir}/d: created\n");
    EXPECT_EQ(modeOf(at("d")), 0755u); // umask 077 of the daemon does not reach it
    // A file that the document does not know of. The delete takes away an empty directory and does
    // not go into a full one, so what others put there is not lost.
    writeAt(*this, "d/keep", "x");
    expectAction("directory", "delete", doc, 0, "directory {dir}/d: kept: not empty\n");
    EXPECT_EQ(readFile(at("d/keep")), "x");
}

TEST_F(KindTest, SymlinkReplacesALinkToADirectoryAndNotInsideIt) {
    std::filesystem::create_directory(at("old"));
    std::filesystem::create_symlink(at("old"), at("link"));
    // The old link leads to an existing directory, where a rename or link command that follows it
    // would put the new link inside. The new target is relative and does not exist; it is stored
    // as written.
    expectAction("symlink", "update", "kind: symlink\nid: e\npath: '{dir}/link'\ntarget: new\n", 0,
                 "symlink {dir}/link: target changed from {dir}/old to new\n");
    EXPECT_EQ(linkTarget(at("link")), "new");
    // An entry in here would mean that the old link was followed.
    EXPECT_TRUE(std::filesystem::is_empty(at("old")));
}

TEST_F(KindTest, LineMatchesWholeLinesByteForByte) {
    // Lines that a pattern, a number comparison, escapes or a prefix would confuse with it.
    writeAt(*this, "conf", "1\n-a.*b\\\\t extra\n-axyzb\\\\t\n-a.*b\\\\t", 0644);
    // In the file and in the single-quoted YAML the text is -a.*b, two backslashes and a t, all
    // literal. As a pattern it would also fit the line with xyz, and as a prefix the one that ends
    // in " extra".
    const char* doc = "kind: line\nid: e\npath: '{dir}/conf'\nline: '-a.*b\\\\t'\n";
    // The file's last line has no line feed: it is the line, present once.
    expectAction("line", "compare", doc, 0, "");
    // 1.0 equals the first line's 1 as a number but not as text, so it has to be added.
    const char* number = "kind: line\nid: e\npath: '{dir}/conf'\nline: '1.0'\n";
    expectAction("line", "create", number, 0, "line {dir}/conf: line added\n");
    // The last line had no line feed, so one is put in before the new line; otherwise the two
    // would run together as one.
    EXPECT_EQ(readFile(at("conf")), "1\n-a.*b\\\\t extra\n-axyzb\\\\t\n-a.*b\\\\t\n1.0\n");
    expectAction("line", "delete", doc, 0, "line {dir}/conf: removed\n");
    expectAction("line", "delete", number, 0, "line {dir}/conf: removed\n");
    // Taking out both lines leaves the look-alikes in place, the numeric 1 and the longer line
    // among them.
    EXPECT_EQ(readFile(at("conf")), "1\n-a.*b\\\\t extra\n-axyzb\\\\t\n");
}

// The shell kinds read their fields with the daemon's own reader: every style in which the
// normalised form writes a text (plain, single-quoted, double-quoted with escapes) comes
// through byte for byte, and so do paths that a shell would split or expand.
TEST_F(KindTest, ShellKindsReadEveryTextStyleOfTheNormalisedForm) {
    const char* lines[] = {
        "plain words",
        "- looks like a list item",
        "# looks like a comment",
        "key: value",
        " leading space",
        "trailing space ",
        "tab\there",
        "123",
        "yes",
        "it's \"quoted\"",
        "back\\slash $HOME *",
        "\xc3\xbc\xc3\xb1",
        "ends with colon:",
    };
    // Grows by one line per round, because the rounds write to the same file. Comparing the whole
    // file shows that a new text did not disturb those before it.
    std::string expected;
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Written as a double-quoted YAML text here; the daemon's writer picks its own style.
        std::string quoted;
        // Turns the raw bytes into a double-quoted YAML text: a quote and a backslash get a
        // backslash in front and a tab becomes \t. The UTF-8 bytes pass through unchanged.
        for (const char* c = line; *c; ++c) {
            if (*c == '"' || *c == '\\')
                quoted += '\\';
            quoted += *c == '\t' ? std::string("\\t") : std::string(1, *c);
        }
        std::string doc =
            "kind: line\nid: e\npath: \"{dir}/it's a $file *\"\nline: \"" + quoted + "\"\n";
        // The output is not compared because it varies: the first round creates the file and the
        // later ones add to it.
        ActionOutcome created = act("line", "create", doc);
        EXPECT_EQ(created.status, 0) << created.output;
        expected += std::string(line) + "\n";
        EXPECT_EQ(readFile(at("it's a $file *")), expected);
        expectAction("line", "compare", doc, 0, "");
    }
    expectAction("directory", "create", "kind: directory\nid: e\npath: \"{dir}/a dir; *\"\n", 0,
                 "directory {dir}/a dir; *: created\n");
    EXPECT_TRUE(std::filesystem::is_directory(at("a dir; *")));
    // The target starts with a dash and holds two forms of command substitution. It must arrive as
    // plain bytes, neither taken for an option nor run.
    expectAction("symlink", "create",
                 "kind: symlink\nid: e\npath: \"{dir}/-link\"\ntarget: \"-> $(x) `y`\"\n", 0,
                 "symlink {dir}/-link: created, pointing to -> $(x) `y`\n");
    EXPECT_EQ(linkTarget(at("-link")), "-> $(x) `y`");
}

// With match, the first matching line is replaced and the others go: a setting's old value
// does not stay in force above the new one.
TEST_F(KindTest, LineWithMatchReplacesTheSettingItStandsFor) {
    writeAt(*this, "sshd", "Port 22\nPermitRootLogin yes\nX11Forwarding no\n#PermitRootLogin no\n",
            0600);
    ::chown(at("sshd").c_str(), 1, 1);
    // The pattern fits the setting with or without a # in front, so it matches two lines of the
    // file, the second and the fourth.
    const char* doc = "kind: line\nid: e\npath: '{dir}/sshd'\nline: PermitRootLogin no\n"
                      "match: '^#?PermitRootLogin[[:space:]]'\n";
    expectAction("line", "compare", doc, 1,
                 "line {dir}/sshd: present in another form: PermitRootLogin yes\n");
    expectAction("line", "create", doc, 0,
                 "line {dir}/sshd: line replaced, 1 other matching lines removed\n");
    // The new line stands where the first match stood, before X11Forwarding, and the commented
    // line is gone. Appending it instead would give another order.
    EXPECT_EQ(readFile(at("sshd")), "Port 22\nPermitRootLogin no\nX11Forwarding no\n");
    EXPECT_EQ(modeOf(at("sshd")), 0600u);
    EXPECT_EQ(lstatOf(at("sshd")).st_uid, 1u);
    expectAction("line", "compare", doc, 0, "");
    expectAction("line", "update", doc, 0, "");

    // A second setting line of another value is drift.
    std::ofstream(at("sshd"), std::ios::app) << "PermitRootLogin yes\n";
    expectAction("line", "compare", doc, 1, "line {dir}/sshd: 2 lines match, want one\n");
    // The wanted line is already there, so it keeps its place and the appended one goes; the
    // message says "kept", not "replaced".
    expectAction("line", "update", doc, 0,
                 "line {dir}/sshd: line kept, 1 other matching lines removed\n");
    EXPECT_EQ(readFile(at("sshd")), "Port 22\nPermitRootLogin no\nX11Forwarding no\n");

    // None matches: appended.
    writeAt(*this, "sshd", "Port 22", 0644);
    expectAction("line", "create", doc, 0, "line {dir}/sshd: line added\n");
    // "Port 22" was written without a line feed, so one is added before the new line here too.
    EXPECT_EQ(readFile(at("sshd")), "Port 22\nPermitRootLogin no\n");

    ActionOutcome bad =
        act("line", "create", "kind: line\nid: e\npath: '{dir}/sshd'\nline: x\nmatch: 'a(b'\n");
    EXPECT_EQ(bad.status, 2);
    // Only the beginning is compared, because the rest explains what is wrong with the expression
    // and its wording is not fixed by this test.
    EXPECT_EQ(bad.output.rfind(
                  "line e: error: field \"match\" is not an extended regular expression: ", 0),
              0u)
        << bad.output;
}

// A line far longer than any argument list is created, compared and removed.
TEST_F(KindTest, LineOfHundredsOfKilobytes) {
    // 150 * 1024 is 153600 bytes, more than the 131072 that Linux takes as a single argument with
    // 4 KiB pages. A kind that handed the line to a tool as an argument would fail.
    std::string longLine(150 * 1024, 'v');
    longLine.insert(0, "key = ");
    std::string doc = "kind: line\nid: e\npath: '{dir}/big'\nline: '" + longLine + "'\n";
    writeAt(*this, "big", "first\n");
    expectAction("line", "create", doc, 0, "line {dir}/big: line added\n");
    expectAction("line", "compare", doc, 0, "");
    EXPECT_EQ(readFile(at("big")), "first\n" + longLine + "\n");
    expectAction("line", "delete", doc, 0, "line {dir}/big: removed\n");
    EXPECT_EQ(readFile(at("big")), "first\n");
}

TEST_F(KindTest, DirectoryWithParentsCreatesEachMissingParent) {
    const char* doc =
        "kind: directory\nid: e\npath: '{dir}/a/b/c'\nmode: \"0750\"\nparents: true\n";
    expectAction("directory", "compare", doc, 1, "directory {dir}/a/b/c: missing\n");
    // The parents are made from the outside in and reported in that order, with a line for each,
    // before the directory itself.
    expectAction("directory", "create", doc, 0,
                 "directory {dir}/a/b/c: created parent directory {dir}/a\n"
                 "directory {dir}/a/b/c: created parent directory {dir}/a/b\n"
                 "directory {dir}/a/b/c: created\n");
    // The document's 0750 is for the last directory alone; the parents made on the way get 0755.
    EXPECT_EQ(modeOf(at("a")), 0755u);
    EXPECT_EQ(modeOf(at("a/b")), 0755u);
    EXPECT_EQ(modeOf(at("a/b/c")), 0750u);
    expectAction("directory", "compare", doc, 0, "");
    expectAction("directory", "create", doc, 0, "");
    // Without parents: true a missing parent is still an error.
    expectAction("directory", "create", "kind: directory\nid: e\npath: '{dir}/x/y'\n", 1,
                 "directory {dir}/x/y: error: parent directory {dir}/x does not exist\n");
    // In quotes, yes is text and not a boolean. The document is wrong in itself, so the status is
    // 2, while the call before failed with 1 on what it met on the machine.
    expectAction("directory", "create",
                 "kind: directory\nid: e\npath: '{dir}/x/y'\nparents: 'yes'\n", 2,
                 "directory e: error: field \"parents\" must be true or false, not text\n");
    // Neither of the two failed calls may leave the parent behind.
    EXPECT_FALSE(fileExists(at("x")));
}

// The target is compared byte for byte: line feeds at its end are drift too.
TEST_F(KindTest, SymlinkComparesTheExactTargetBytes) {
    const char* doc = "kind: symlink\nid: e\npath: '{dir}/l'\ntarget: /srv/a\n";
    // What the link holds is shown in one line, its control bytes escaped.
    const std::pair<const char*, const char*> planted[] = {{"/srv/a\n", "/srv/a\\x0a"},
                                                           {"/srv/a\n\n", "/srv/a\\x0a\\x0a"},
                                                           {"/srv/a\x1b[2J", "/srv/a\\x1b[2J"},
                                                           {"/srv/a ", "/srv/a "},
                                                           {"/srv/a/", "/srv/a/"}};
    for (const auto& [target, shown] : planted) {
        SCOPED_TRACE(target);
        // In the first round there is no link yet; remove then returns false and does not throw.
        std::filesystem::remove(at("l"));
        ASSERT_EQ(::symlink(target, at("l").c_str()), 0);
        ActionOutcome compared = act("symlink", "compare", doc);
        EXPECT_EQ(compared.status, 1);
        // Control bytes are escaped, while the trailing space and the trailing slash are shown as
        // they are. The slash counts as drift although it would lead to the same directory.
        EXPECT_EQ(compared.output,
                  expand("symlink {dir}/l: target: is " + std::string(shown) + ", want /srv/a\n"));
        EXPECT_EQ(act("symlink", "update", doc).status, 0);
        EXPECT_EQ(linkTarget(at("l")), "/srv/a");
        expectAction("symlink", "compare", doc, 0, "");
    }
}

// Modes of the directory kind in the forms people write them: "755", "0755" and
// an unquoted 0755 all give 0755; an unquoted 755 arrives as the number 755, which the client
// refuses before sending.
TEST_F(KindTest, ModeFormsOfTheDirectoryKind) {
    // The limit lies between 07777 and 010000, which is 4096. "08" is refused because 8 is no
    // octal digit, and "2755" shows that the set-group-ID bit reaches the directory.
    const ModeForm forms[] = {{"\"755\"", 0755},   {"\"0755\"", 0755}, {"0755", 0755},
                              {"\"2755\"", 02755}, {"\"08\"", -1},     {"07777", 07777},
                              {"010000", -1}};
    for (const ModeForm& form : forms) {
        SCOPED_TRACE(form.yaml);
        std::string yaml =
            std::string("kind: directory\nid: e\npath: '{dir}/d'\nmode: ") + form.yaml + "\n";
        ActionOutcome outcome = act("directory", "create", yaml);
        if (form.mode < 0) {
            EXPECT_EQ(outcome.status, 2) << outcome.output;
            EXPECT_FALSE(fileExists(at("d")));
            continue;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(modeOf(at("d")), static_cast<unsigned>(form.mode));
        std::filesystem::remove(at("d"));
    }
}

TEST_F(KindTest, LineCreatesAMissingFileWithTheLine) {
    const char* doc = "kind: line\nid: e\npath: '{dir}/new'\nline: only\n";
    // The message differs from the "line added" of an existing file, so the output tells whether
    // the file itself is new.
    expectAction("line", "create", doc, 0, "line {dir}/new: created with the line\n");
    EXPECT_EQ(readFile(at("new")), "only\n");
    EXPECT_EQ(modeOf(at("new")), 0644u);
    expectAction("line", "compare", doc, 0, "");
}

// A create that replaces matching lines keeps them, root's alone, and the delete puts them
// back in place of its line: the setting is what it was before the document came.
TEST_F(KindTest, LineDeletePutsBackWhatItsCreateReplaced) {
    const std::string before =
        "Port 22\nPermitRootLogin yes\nX11Forwarding no\n#PermitRootLogin no\n";
    writeAt(*this, "sshd", before, 0600);
    const std::string doc = "kind: line\nid: e\npath: '{dir}/sshd'\nline: PermitRootLogin no\n"
                            "match: '^#?PermitRootLogin[[:space:]]'\n";
    expectAction("line", "create", doc, 0,
                 "line {dir}/sshd: line replaced, 1 other matching lines removed\n");
    std::vector<std::string> records;
    // This is the kind's /var/lib/morl/lines as seen from outside its mount namespace.
    for (const auto& entry : std::filesystem::directory_iterator(varLib / "morl/lines"))
        records.push_back(entry.path().string());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(modeOf(varLib / "morl/lines"), 0700u);
    EXPECT_EQ(modeOf(records[0]), 0600u);
    // The record must hold the replaced line itself, since after the create the file no longer
    // does.
    EXPECT_NE(readFile(records[0]).find("PermitRootLogin yes\n"), std::string::npos);

    // A changed document replaces its own line; what it put back stays what was there first.
    const std::string changed =
        "kind: line\nid: e\npath: '{dir}/sshd'\nline: PermitRootLogin prohibit-password\n"
        "match: '^#?PermitRootLogin[[:space:]]'\n";
    // The pattern also fits the line that this document's create wrote, so that line is what gets
    // replaced. It must not go into the record: the delete below still puts back the two lines
    // from before the create.
    expectAction("line", "update", changed, 0, "line {dir}/sshd: line replaced\n");
    expectAction("line", "create", changed, 0, "");
    // Both recorded lines go where the document's line stood. The commented one therefore ends up
    // above X11Forwarding, though it was the last line of the original file.
    expectAction("line", "delete", changed, 0,
                 "line {dir}/sshd: removed (put back the 2 lines it replaced)\n");
    EXPECT_EQ(readFile(at("sshd")),
              "Port 22\nPermitRootLogin yes\n#PermitRootLogin no\nX11Forwarding no\n");
    EXPECT_EQ(modeOf(at("sshd")), 0600u);
    EXPECT_FALSE(fileExists(records[0]));
    // The lines put back also fit the pattern, but with the record gone a second delete leaves
    // them alone.
    expectAction("line", "delete", changed, 0, "line {dir}/sshd: already gone\n");
    EXPECT_EQ(readFile(at("sshd")),
              "Port 22\nPermitRootLogin yes\n#PermitRootLogin no\nX11Forwarding no\n");

    // Another document of the same file keeps a record of its own; one that replaced nothing
    // has none and only goes.
    writeAt(*this, "sshd", before, 0600);
    const std::string other = "kind: line\nid: other\npath: '{dir}/sshd'\nline: Port 2222\n"
                              "match: '^Port '\n";
    const std::string added = "kind: line\nid: added\npath: '{dir}/sshd'\nline: UseDNS no\n"
                              "match: '^UseDNS '\n";
    // Built by hand because act fixes the id to "e", and here three documents with different ids
    // share one file.
    ActionCall call{entityPath("line"), "create", "other", document(other), "", project.path(), {}};
    // Takes the call by value, so the wrapper is set on a copy and the same call can be changed
    // and run again below.
    auto inNamespace = [&](ActionCall c) {
        c.wrapper = withVarLib(varLib.path());
        return runAction(c);
    };
    EXPECT_EQ(inNamespace(call).output, expand("line {dir}/sshd: line replaced\n"));
    expectAction("line", "create", doc, 0,
                 "line {dir}/sshd: line replaced, 1 other matching lines removed\n");
    call.document = document(added);
    call.id = "added";
    EXPECT_EQ(inNamespace(call).output, expand("line {dir}/sshd: line added\n"));
    // The action stays "delete" for the rest of the calls made with this object; only document and
    // id change after this.
    call.action = "delete";
    EXPECT_EQ(inNamespace(call).output, expand("line {dir}/sshd: removed\n"));
    call.document = document(other);
    call.id = "other";
    // This takes back Port 22 while the record of document "e" still exists, so a record has to be
    // found by its document and not by the file alone.
    EXPECT_EQ(inNamespace(call).output,
              expand("line {dir}/sshd: removed (put back the line it replaced)\n"));
    expectAction("line", "delete", doc, 0,
                 "line {dir}/sshd: removed (put back the 2 lines it replaced)\n");
    EXPECT_EQ(readFile(at("sshd")),
              "Port 22\nPermitRootLogin yes\n#PermitRootLogin no\nX11Forwarding no\n");
    // With each document deleted no record is left over, but the directory itself stays.
    EXPECT_TRUE(std::filesystem::is_empty(varLib / "morl/lines"));
}

// The records' directory must be root's alone: one that others could change is not trusted,
// and the create then changes nothing.
TEST_F(KindTest, LineRecordsAreKeptOnlyWhereOnlyRootCanWrite) {
    writeAt(*this, "conf", "a = 1\n", 0644);
    std::filesystem::create_directories(varLib / "morl/lines");
    ::chmod((varLib / "morl/lines").c_str(), 0777);
    const char* doc = "kind: line\nid: e\npath: '{dir}/conf'\nline: a = 2\nmatch: '^a ='\n";
    ActionOutcome outcome = act("line", "create", doc);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output,
              expand("line {dir}/conf: error: cannot keep the lines it replaces: cannot open "
                     "/var/lib/morl/lines: /var/lib/morl/lines can be written by others than "
                     "root: not trusting what is in it\n"));
    // The record has to be kept before the file is changed. In the other order the setting would
    // be replaced here with nothing left to put it back from.
    EXPECT_EQ(readFile(at("conf")), "a = 1\n");
}

// A compare changes nothing: each kind compared on paths that differ from its document says
// what differs and leaves every path as it was, metadata included. morl check runs the
// compares alone and relies on it.
TEST_F(KindTest, CompareChangesNothing) {
    writeAt(*this, "file", "now\nsame\n", 0600);
    // Asserted because the expected output names daemon as the present owner; without root the
    // test stops here with a clear cause.
    ASSERT_EQ(::chown(at("file").c_str(), 1, 1), 0);
    std::filesystem::create_directory(at("dir"));
    ::chmod(at("dir").c_str(), 0700);
    std::filesystem::create_symlink("elsewhere", at("link"));
    writeAt(*this, "conf", "PermitRootLogin yes\nPort 22\n", 0640);
    writeAt(*this, "regular", "x\n");
    // Each row differs from the tree on purpose, so the compare has something it could repair. In
    // the command row both conditions are unmet: the file is not there, and test -e exits with 1.
    // Had the compare run the command, touch would have made the file and the listing would show
    // it.
    const struct {
        const char* kind;
        const char* document;
        const char* output;
    } cases[] = {
        {"file",
         "kind: file\nid: e\npath: '{dir}/file'\ncontent: |\n    wanted\n    same\nmode: \"0644\"\n"
         "owner: root\ngroup: root\n",
         "file {dir}/file: content differs\n--- {dir}/file (now)\n+++ {dir}/file (wanted)\n"
         "@@ -1,2 +1,2 @@\n-now\n+wanted\n same\nfile {dir}/file: mode: is 0600, want 0644\n"
         "file {dir}/file: owner: is daemon, want root\nfile {dir}/file: group: is daemon, want "
         "root\n"},
        {"file", "kind: file\nid: e\npath: '{dir}/none/file'\ncontent: x\n",
         "file {dir}/none/file: missing\n"},
        {"file", "kind: file\nid: e\npath: '{dir}/link'\ncontent: x\n",
         "file {dir}/link: is a symbolic link\n"},
        {"directory", "kind: directory\nid: e\npath: '{dir}/dir'\nmode: \"0755\"\nowner: daemon\n",
         "directory {dir}/dir: mode: is 0700, want 0755\ndirectory {dir}/dir: owner: is root, want "
         "daemon\n"},
        {"directory", "kind: directory\nid: e\npath: '{dir}/regular'\n",
         "directory {dir}/regular: is not a directory\n"},
        {"symlink", "kind: symlink\nid: e\npath: '{dir}/link'\ntarget: there\n",
         "symlink {dir}/link: target: is elsewhere, want there\n"},
        {"symlink", "kind: symlink\nid: e\npath: '{dir}/regular'\ntarget: there\n",
         "symlink {dir}/regular: is not a symbolic link\n"},
        {"line",
         "kind: line\nid: e\npath: '{dir}/conf'\nline: PermitRootLogin no\n"
         "match: '^PermitRootLogin '\n",
         "line {dir}/conf: present in another form: PermitRootLogin yes\n"},
        {"line", "kind: line\nid: e\npath: '{dir}/conf'\nline: UseDNS no\n",
         "line {dir}/conf: absent\n"},
        {"line", "kind: line\nid: e\npath: '{dir}/none/conf'\nline: UseDNS no\n",
         "line {dir}/none/conf: absent (no such file)\n"},
        {"command",
         "kind: command\nid: e\nrun: [touch, '{dir}/made']\ncreates: '{dir}/made'\n"
         "unless: [test, -e, '{dir}/made']\n",
         "command e: not done ({dir}/made does not exist, unless exits 1)\n"},
    };
    std::string before = treeListing(scratch.path());
    // The line kind's own directory is watched as well, since a compare must not leave a record
    // there.
    std::string records = treeListing(varLib.path());
    for (const auto& c : cases)
        expectAction(c.kind, "compare", c.document, 1, c.output);
    EXPECT_EQ(treeListing(scratch.path()), before);
    EXPECT_EQ(treeListing(varLib.path()), records);
}

// How a file's content differs: a diff of its lines, or only that it differs when it is
// binary or the environment asks for no diff (morl check --no-diff); a long diff is cut.
TEST_F(KindTest, FileCompareShowsHowTheContentDiffers) {
    const char* doc = "kind: file\nid: e\npath: '{dir}/f'\ncontent: |\n    one\n    two\n";
    writeAt(*this, "f", "one\n");
    // The hunk header says that one line now stands where two are wanted; "one" is common to both
    // and "two" is to be added.
    expectAction("file", "compare", doc, 1,
                 "file {dir}/f: content differs\n--- {dir}/f (now)\n+++ {dir}/f (wanted)\n"
                 "@@ -1 +1,2 @@\n one\n+two\n");
    ActionOutcome quiet = act("file", "compare", doc, "", {"MORL_NO_DIFF=1"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.output, expand("file {dir}/f: content differs\n"));

    // The length is given because the text holds a NUL: 3 + 1 + 3 + 1 = 8 bytes. Without it the
    // string would end after "one" and the content would not count as binary.
    writeAt(*this, "f", std::string("one\0two\n", 8));
    expectAction("file", "compare", doc, 1, "file {dir}/f: content differs (binary)\n");

    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "line " + std::to_string(i) + "\n";
    writeAt(*this, "f", many);
    ActionOutcome cut = act("file", "compare", doc);
    EXPECT_EQ(cut.status, 1);
    // One line that the content differs, 200 lines of diff and one that it is cut make 202. The
    // thousand short lines come to less than 64 KiB, so it is the limit on lines that cuts here.
    EXPECT_EQ(std::count(cut.output.begin(), cut.output.end(), '\n'), 202) << cut.output;
    EXPECT_TRUE(cut.output.ends_with(
        expand("file {dir}/f: the diff is cut here (200 lines and 64 KiB at most)\n")));
}

} // namespace
} // namespace morl::testing
