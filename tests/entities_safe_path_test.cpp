// The kinds' safe walk to a path and their line editing, on their own. Run as root: links
// are given to other owners with lchown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "entities/line_edit.h"
#include "entities/safe_path.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

using entity::Held;
using entity::WalkError;
using entity::WalkOptions;

// Whether the held descriptor is the directory that path names, links followed.
void expectSame(const Held& held, const std::string& path) {
    // A fatal assertion here leaves only this helper, so a caller's loop still goes on to its next
    // case.
    ASSERT_TRUE(held.dir.valid());
    struct stat got {
    }, want{};
    ASSERT_EQ(::fstat(held.dir.get(), &got), 0);
    ASSERT_EQ(::stat(path.c_str(), &want), 0) << path;
    // Device and inode together identify the directory, so it does not matter that the walk and
    // the path reach it by different spellings or through links.
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
}

// Each test gets its own fixture object and so its own directory tree. The paths in the tables are
// relative to that tree and are joined to it just before the walk.
class SafePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without root a test stops
        // here instead of failing later in chown calls whose results are not checked.
        ASSERT_EQ(::geteuid(), 0u) << "the walk is tested as root, as the kinds run";
        // Only root can write it: links placed in it by root are trusted.
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_directories(dir / "real/sub");
    }
    // The target is stored as written, so a relative one counts from the directory holding the
    // link, and it need not exist yet. lchown changes the owner of the link itself, where chown
    // would change that of its target.
    void link(const std::string& target, const std::string& at, uid_t owner = 0) {
        std::filesystem::create_symlink(target, dir / at);
        ASSERT_EQ(::lchown((dir / at).c_str(), owner, owner), 0);
    }
    TempDir dir;
};

// Links that root placed where only root can write are followed, in every form a target may
// take: absolute, relative, with ".." and through other links.
TEST_F(SafePathTest, FollowsRootsLinksInRootsDirectories) {
    link(dir / "real", "absolute");
    link("real/sub", "relative");
    // The target climbs out of the test directory and comes back in by name: for a directory
    // /tmp/abc it reads "../abc/real".
    link("../" + std::filesystem::path(dir.path()).filename().string() + "/real", "dotdot");
    link("absolute/sub", "chained");
    // A ".." is taken from where a link landed, not cut out of the text: "relative/../sub" goes to
    // real/sub, up to real, and down to real/sub again. Shortening the text first would give
    // "sub", which does not exist in the test directory.
    const struct {
        const char* walked;
        const char* lands;
    } cases[] = {{"absolute", "real"},           {"relative", "real/sub"},
                 {"dotdot/sub", "real/sub"},     {"chained", "real/sub"},
                 {"absolute/sub", "real/sub"},   {"real/sub/..", "real"},
                 {"relative/../sub", "real/sub"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        WalkError error;
        Held held = entity::walkDirectory(dir / c.walked, error);
        expectSame(held, dir / c.lands);
    }
}

// A walk with trust holds only directories that root, or the account given, alone can
// change: a sticky one on the way (as /tmp) only above an entry of theirs, and never a missing
// name in a directory others can write, which they could make first.
TEST_F(SafePathTest, TrustRefusesDirectoriesOthersCanChange) {
    std::filesystem::create_directories(dir / "sticky/root");
    std::filesystem::create_directories(dir / "sticky/theirs");
    std::filesystem::create_directories(dir / "team/sub");
    std::filesystem::create_directories(dir / "mine/sub");
    ::chmod((dir / "sticky").c_str(), 01777);
    ::chown((dir / "sticky/theirs").c_str(), 65534, 65534);
    ::chmod((dir / "team").c_str(), 0770);
    ::chown((dir / "mine").c_str(), 65534, 65534);
    // This link belongs to the account itself and lies in that account's directory, so the walk
    // that accepts the account as well as root must follow it to mine/sub.
    link("sub", "mine/link", 65534);
    // A default Trust accepts root alone. The second one accepts uid 65534 too, and its name is
    // what the refusal text prints after "root and".
    const entity::Trust root{};
    const entity::Trust nobody{true, 65534, "nobody"};
    // The sticky bit lets only an entry's owner, the directory's owner or root rename or remove
    // it, so sticky/root is held although everyone can write to sticky. Ending the walk at sticky
    // itself is refused, and sticky/missing gives the refusal rather than ENOENT.
    const struct {
        const char* walked;
        const entity::Trust* trust;
        const char* refusal; // empty: held
        int err = 0;         // the walk's errno when it is not held
    } cases[] = {
        {"real/sub", &root, ""},
        {"sticky/root", &root, ""},
        {"sticky", &root, "{dir}/sticky can be written by others than root"},
        {"sticky/missing", &root, "{dir}/sticky can be written by others than root"},
        {"sticky/theirs", &root, "{dir}/sticky/theirs is owned by uid 65534"},
        {"team/sub", &root, "{dir}/team can be written by others than root"},
        {"real/missing", &root, "", ENOENT},
        {"mine/sub", &root, "{dir}/mine is owned by uid 65534"},
        {"mine/sub", &nobody, ""},
        {"mine/link", &nobody, ""},
        {"sticky/theirs", &nobody,
         "{dir}/sticky/theirs can be written by others than root and "
         "nobody"},
    };
    ::chmod((dir / "sticky/theirs").c_str(), 0777);
    // By now sticky/theirs has mode 0777 as well as a foreign owner. The walk for root alone
    // reports the owner, and the walk that accepts that owner reports the mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        WalkError error;
        WalkOptions options;
        options.trust = c.trust;
        Held held = entity::walkDirectory(dir / c.walked, error, options);
        std::string refusal = c.refusal;
        // An empty refusal alone does not mean success: real/missing has one too, but its ENOENT
        // marks a walk that must fail without being refused.
        if (refusal.empty() && c.err == 0) {
            expectSame(held, dir / c.walked);
            continue;
        }
        EXPECT_FALSE(held.dir.valid());
        if (!refusal.empty()) {
            // The table is written without knowing the directory's name. The first five
            // characters, "{dir}", are swapped for the real path, so every refusal in the table
            // has to start with them.
            refusal.replace(0, 5, dir.path());
            EXPECT_TRUE(error.refused);
            EXPECT_EQ(error.text, refusal + ": not trusting what is in it");
        } else {
            // A plain system error leaves the refused flag unset and carries its errno, which is
            // how a caller tells a missing name from a directory that was turned down.
            EXPECT_FALSE(error.refused);
            EXPECT_EQ(error.err, c.err);
        }
    }
}

// The links every system has, which paths in documents run through every day.
TEST_F(SafePathTest, FollowsTheSystemsOwnLinks) {
    const char* systemLinks[] = {"/var/run", "/var/lock", "/lib", "/lib64", "/bin", "/sbin"};
    bool anyLink = false;
    for (const char* path : systemLinks) {
        struct stat info {};
        // lstat looks at the link itself. With stat, the type seen would be that of the target,
        // and no entry would ever count as a link.
        if (::lstat(path, &info) != 0 || !S_ISLNK(info.st_mode))
            continue; // not a link on this system
        anyLink = true;
        SCOPED_TRACE(path);
        WalkError error;
        expectSame(entity::walkDirectory(path, error), path);
        EXPECT_EQ(error.text, "");
    }
    // Without this check, a system where none of these paths is a link would pass the test having
    // walked nothing.
    EXPECT_TRUE(anyLink) << "no system link to walk through (/var/run is one on Debian)";
}

// Two separate grounds are covered: a link owned by someone other than root, and a link owned by
// root in a directory that another user or a group can write.
TEST_F(SafePathTest, RefusesLinksOthersCouldHavePlaced) {
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    // Root owns the link placed in here, but uid 1000 owns the directory and can rename or replace
    // its entries, so the link's own owner is not enough.
    std::filesystem::create_directory(dir / "users");
    ::chown((dir / "users").c_str(), 1000, 1000);
    // Write permission for the group suffices for a refusal, even though others have none under
    // mode 0775.
    std::filesystem::create_directory(dir / "group");
    ::chmod((dir / "group").c_str(), 0775);
    link(dir / "real", "alice", 1000);
    link(dir / "real", "open/root-link");
    link(dir / "real", "users/root-link");
    link(dir / "real", "group/root-link");
    const struct {
        std::string walked;
        std::string text;
    } cases[] = {
        {"alice/sub", dir / "alice" + " is a symbolic link owned by uid 1000: not following it"},
        {"open/root-link", dir / "open/root-link" +
                               " is a symbolic link in a directory that others than root can "
                               "write: not following it"},
        {"users/root-link", dir / "users/root-link" +
                                " is a symbolic link in a directory that others than root can "
                                "write: not following it"},
        {"group/root-link/sub", dir / "group/root-link" +
                                    " is a symbolic link in a directory that others than root "
                                    "can write: not following it"},
    };
    // The text names the link at which the walk stopped, not the whole path asked for: walking
    // alice/sub reports alice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        WalkError error;
        Held held = entity::walkDirectory(dir / c.walked, error);
        EXPECT_FALSE(held.dir.valid());
        EXPECT_TRUE(error.refused);
        EXPECT_EQ(error.text, c.text);
    }
}

TEST_F(SafePathTest, ReportsWhatIsMissingOrNotADirectory) {
    dir.write("real/file", "x");
    // The two links point at each other, so following them never ends. The first can be made
    // before the second because symlink does not check its target.
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    // A file gives ENOTDIR both as the last component and on the way to a deeper name, since the
    // walk must end at a directory.
    const struct {
        const char* walked;
        int err;
    } cases[] = {{"none", ENOENT},
                 {"real/none/deeper", ENOENT},
                 {"real/file", ENOTDIR},
                 {"real/file/x", ENOTDIR},
                 {"loop-a", ELOOP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walked);
        WalkError error;
        EXPECT_FALSE(entity::walkDirectory(dir / c.walked, error).dir.valid());
        EXPECT_EQ(error.err, c.err);
        EXPECT_FALSE(error.refused);
    }
}

TEST_F(SafePathTest, CreatesMissingDirectoriesForRootWithMode0755) {
    // With this mask a plain mkdir asking for 0755 would yield 0700. The mask belongs to the whole
    // process, so it is put back straight after the walk, before any assertion can leave the test.
    mode_t old = ::umask(077); // the daemon's umask must not reach them
    std::vector<std::string> created;
    WalkError error;
    Held held = entity::walkDirectory(dir / "real/a/b/c", error, WalkOptions{true, &created});
    ::umask(old);
    expectSame(held, dir / "real/a/b/c");
    // The list holds only what the walk made, outermost first. The directory real existed before,
    // so it is not in it.
    EXPECT_EQ(created,
              (std::vector<std::string>{dir / "real/a", dir / "real/a/b", dir / "real/a/b/c"}));
    for (const std::string& path : created) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
        EXPECT_EQ(info.st_uid, 0u);
    }
    // Through a link a user placed, nothing is created.
    link(dir / "real", "alice", 1000);
    // Emptied so that the check below sees only what the refused walk adds, not the three paths
    // from before.
    created.clear();
    EXPECT_FALSE(
        entity::walkDirectory(dir / "alice/x/y", error, WalkOptions{true, &created}).dir.valid());
    EXPECT_TRUE(error.refused);
    EXPECT_TRUE(created.empty());
    // The link leads to real, so a directory made through it would have appeared here.
    EXPECT_FALSE(fileExists(dir / "real/x"));
}

TEST_F(SafePathTest, ParentAndLastComponent) {
    WalkError error;
    // The file does not exist and the walk still succeeds: only the parent is opened, and the last
    // component is handed back as a name.
    entity::Parent parent = entity::walkParent(dir / "real/sub/file.conf", error);
    expectSame(parent.held, dir / "real/sub");
    EXPECT_EQ(parent.name, "file.conf");
    // For an entry directly under the root, the parent is "/" itself and the name comes without
    // its slash.
    entity::Parent top = entity::walkParent("/etc", error);
    expectSame(top.held, "/");
    EXPECT_EQ(top.name, "etc");
}

// A source is opened beneath the project: what leaves it, by name or by link, is EXDEV.
TEST_F(SafePathTest, OpensBeneathAndNeverOutside) {
    dir.write("project/in/file", "inside");
    dir.write("secret", "outside");
    link(dir / "secret", "project/out-absolute");
    link("../secret", "project/out-relative");
    link("in/file", "project/in-link");
    entity::Fd project(::open((dir / "project").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Leaving is judged by where the path goes, not by the presence of "..": "in/../in/file" stays
    // beneath the project and opens, while "in/../../secret" climbs one level too far. A link is
    // followed as long as its target stays inside.
    const struct {
        const char* rel;
        int err; // 0: opens the file inside
    } cases[] = {{"in/file", 0},          {"in/../in/file", 0},       {"in-link", 0},
                 {"../secret", EXDEV},    {"in/../../secret", EXDEV}, {"out-absolute", EXDEV},
                 {"out-relative", EXDEV}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        entity::Fd fd(entity::openBeneath(project.get(), c.rel, O_RDONLY));
        if (c.err != 0) {
            EXPECT_FALSE(fd.valid());
            // errno must still be the one openBeneath left, so no call that could change it may
            // come between the opening and this line.
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(fd.valid());
        // The buffer is zeroed and the read leaves its last byte alone, so the text is terminated
        // for the string comparison. The expected 6 is the length of "inside".
        char buffer[16] = {};
        EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer - 1), 6);
        EXPECT_STREQ(buffer, "inside");
    }
    entity::Fd absolute(entity::openBeneath(project.get(), dir / "secret", O_RDONLY));
    EXPECT_FALSE(absolute.valid());
}

TEST_F(SafePathTest, TemporaryFilesAreNewAndNeverFollowALink) {
    entity::Fd held(::open((dir / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string first, second;
    // The same base name is used twice in one directory, so the two calls have to find different
    // names. Each writes its choice into the last argument.
    entity::Fd a(entity::createTemporary(held.get(), "conf", first));
    entity::Fd b(entity::createTemporary(held.get(), "conf", second));
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(".conf.morl.", 0), 0u);
    // The fixed part has 11 characters and a suffix of 8 follows, so the whole name has 19.
    EXPECT_EQ(first.size(), std::string(".conf.morl.").size() + 8);
    struct stat info {};
    ASSERT_EQ(::fstat(a.get(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A replaced temporary file is noticed after the rename.
    dir.write("real/other", "x");
    struct stat other {};
    ::stat((dir / "real/other").c_str(), &other);
    // The second temporary name now leads to another file, while b still holds the one that was
    // created under it.
    ASSERT_EQ(::renameat(held.get(), "other", held.get(), second.c_str()), 0);
    // info was taken from the open descriptor a, and the first name still leads to that same file,
    // so the replacement reports 0.
    EXPECT_EQ(entity::replaceWith(held.get(), first, "conf", info), 0);
    struct stat wrote {};
    ::fstat(b.get(), &wrote);
    // wrote describes the file behind b, but the name now brings a different inode to "conf", and
    // the mismatch comes back as ESTALE. Because b stays open, the original inode cannot be reused
    // and match by accident.
    EXPECT_EQ(entity::replaceWith(held.get(), second, "conf", wrote), ESTALE);
}

TEST_F(SafePathTest, ReadsLinkTargetsByteForByte) {
    // Long enough to outgrow a small fixed buffer, yet below Linux's limit of 4096 bytes for a
    // path, so symlink accepts it.
    std::string longTarget(4000, 'x');
    const std::string targets[] = {"plain", "ends with line feeds\n\n", longTarget, " spaced "};
    entity::Fd held(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int n = 0;
    for (const std::string& target : targets) {
        // Links get counted names, l1 to l4, because the long target could not serve as a file
        // name itself.
        std::string name = "l" + std::to_string(++n);
        ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0);
        std::string read;
        ASSERT_EQ(entity::readLinkAt(held.get(), name, read), 0);
        EXPECT_EQ(read, target);
    }
}

// The line kind's edits of a file's text.
struct Edit {
    const char* name;
    std::string text;
    std::string line;
    const char* match; // nullptr: none
    bool changed;
    std::string result; // when changed
    // Counts the lines of the text before the edit that equal the wanted line or match the
    // pattern: "x\na\nx\nx\n" has 3 for "x".
    std::size_t matching;
};

TEST(LineEditTest, KeepsTheLineOnce) {
    const std::string longLine(150 * 1024, 'L');
    // In "first replaced, others go", lines one and three match: the first becomes the wanted
    // line, the third is dropped, and b keeps its place. A missing line feed at the end is no
    // reason for a change by itself, but once a line is appended the result is fully ended.
    const Edit edits[] = {
        {"present once", "a\nx = 1\nb\n", "x = 1", nullptr, false, "", 1},
        {"appended", "a\nb\n", "x", nullptr, true, "a\nb\nx\n", 0},
        {"appended after an unended line", "a", "x", nullptr, true, "a\nx\n", 0},
        {"into an empty file", "", "x", nullptr, true, "x\n", 0},
        {"copies removed", "x\na\nx\nx\n", "x", nullptr, true, "x\na\n", 3},
        {"an unended last line counts", "a\nx", "x", nullptr, false, "", 1},
        {"no pattern in a plain line", "a.*b\naxb\n", "a.*b", nullptr, false, "", 1},
        {"replaced by match", "# c\nPermitRootLogin yes\nPort 22\n", "PermitRootLogin no",
         "^#?PermitRootLogin[[:space:]]", true, "# c\nPermitRootLogin no\nPort 22\n", 1},
        {"first replaced, others go", "PermitRootLogin yes\nb\n#PermitRootLogin no\n",
         "PermitRootLogin no", "^#?PermitRootLogin ", true, "PermitRootLogin no\nb\n", 2},
        {"match appends when none matches", "Port 22\n", "PermitRootLogin no", "^PermitRootLogin ",
         true, "Port 22\nPermitRootLogin no\n", 0},
        {"the line itself matches, pattern or not", "a\nPermitRootLogin no\n", "PermitRootLogin no",
         "^nothing$", false, "", 1},
        {"long lines", "a\n" + longLine + "\n", longLine, nullptr, false, "", 1},
        {"long lines replaced", "L\n", longLine, "^L+$", true, longLine + "\n", 1},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        entity::Pattern pattern;
        if (e.match != nullptr) {
            // compile returns an empty string on success and a message otherwise. Without a match
            // expression the pattern stays uncompiled, and keepLine is given a null pointer
            // instead.
            ASSERT_EQ(pattern.compile(e.match), "");
        }
        entity::LineEdit edit = entity::keepLine(e.text, e.line, e.match ? &pattern : nullptr);
        EXPECT_EQ(edit.changed, e.changed);
        EXPECT_EQ(edit.matching, e.matching);
        // Rows that expect no change leave the result empty, so the text is compared only when an
        // edit was made.
        if (e.changed) {
            EXPECT_EQ(edit.text, e.result);
        }
    }
}

TEST(LineEditTest, RemovesEveryCopyAndNothingElse) {
    // Of the five lines, the first, third and unended last equal "x". The lines "x y" and " x"
    // stay, because the comparison takes the whole line, spaces included.
    entity::LineEdit edit = entity::removeLine("x\nx y\nx\n x\nx", "x");
    EXPECT_TRUE(edit.changed);
    EXPECT_EQ(edit.equal, 3u);
    EXPECT_EQ(edit.text, "x y\n x\n");
    EXPECT_FALSE(entity::removeLine("a\nb\n", "x").changed);
}

TEST(LineEditTest, RefusesPatternsThatAreNotExtendedExpressions) {
    entity::Pattern pattern;
    // The parenthesis is never closed. After this failure the same object can be given another
    // expression, as the next compile shows.
    EXPECT_NE(pattern.compile("a(b"), "");
    EXPECT_FALSE(pattern.compiled());
    EXPECT_EQ(pattern.compile("a(b|c)+$"), "");
    // The expression may start anywhere in the line: "abcb" matches after the leading x. In "abd"
    // the d stands between the run of b or c and the end, so "$" fails.
    EXPECT_TRUE(pattern.matches("xabcb"));
    EXPECT_FALSE(pattern.matches("abd"));
}

} // namespace
} // namespace morl::testing
