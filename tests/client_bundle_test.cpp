// Bundles: what the client packs of a project, and what the remote side refuses to unpack.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "client/fleet/bundle.h"
#include "client/project/project.h"
#include "support/crafted_bundle.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

namespace fs = std::filesystem;
using morl::testing::TempDir;

using morl::testing::BundleEntry;
using morl::testing::craftBundle;
using morl::testing::hardLink;

// Unpacks bytes (from a file, as from a pipe: the reader sees the same stream) into the empty
// directory dir.
Result<void> unpack(const std::string& bytes, const std::string& dir,
                    std::optional<std::uint64_t> size = std::nullopt, BundleLimits limits = {}) {
    // The bundle file lies in a temporary directory of its own, so it does not show up in the
    // listings the tests take of dir or of the directory above it.
    TempDir input;
    std::string path = input.write("bundle.tar", bytes);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A size of nullopt stands for a bundle that arrives with no announced length. A given size
    // lets a shortened stream be told from a complete one, as the two "cut" cases below need.
    return extractBundle(fd.get(), dir, size, limits);
}

// The names of everything below dir, directories included, relative to it. They are sorted because
// the iterator gives entries in no set order, and the tests compare whole lists. Links to
// directories are listed but not entered, which is the iterator's default.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(entry.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A round trip: writeBundle packs files from src, unpack extracts the bytes below out, and names,
// contents and modes are compared. The files cover an empty one, a binary one, one with a set-id
// bit and one two directories deep.
TEST(BundleTest, WhatIsPackedIsUnpackedAndTarReadsIt) {
    TempDir src, out;
    // The length is given because the text begins with a zero byte: without it the string would
    // end there and be empty. The 15 bytes are the three escaped ones, " zero bytes" with its 11,
    // and the line feed.
    std::string binary("\0\x01\xff zero bytes\n", 15);
    std::vector<BundleFile> files = {
        {"a.yaml", src.write("a.yaml", "kind: note\nid: a\n")},
        {"empty", src.write("empty", "")},
        {"run.sh", src.write("run.sh", "#!/bin/sh\n", 04755)},
        {"sub/deep/data.bin", src.write("sub/deep/data.bin", binary, 0600)},
    };
    Result<std::string> bundle = writeBundle(files);
    ASSERT_TRUE(bundle) << bundle.error().text;
    std::string dir = out / "project";
    fs::create_directory(dir);
    // The announced size is exactly the length of the bundle; the table in the next test shows a
    // size too large and one too small being refused.
    Result<void> unpacked = unpack(bundle.value(), dir, bundle.value().size());
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    // sub and sub/deep are expected although files names no directory: they have to come into
    // being for data.bin.
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"a.yaml", "empty", "run.sh", "sub", "sub/deep",
                                                   "sub/deep/data.bin"}));
    EXPECT_EQ(morl::testing::readFile(dir + "/sub/deep/data.bin"), binary);
    EXPECT_EQ(morl::testing::readFile(dir + "/empty"), "");
    // The source of run.sh has mode 04755, that is set-user-id with rwxr-xr-x, so one stat can
    // show which bit is kept and which is dropped.
    struct stat info {};
    ASSERT_EQ(::stat((dir + "/run.sh").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR) << "the execute bit travels";
    EXPECT_FALSE(info.st_mode & S_ISUID) << "a set-id bit does not";

    // A plain archive: tar lists it.
    std::string path = out.write("bundle.tar", bundle.value());
    morl::testing::ProcessResult listed = morl::testing::runProcess({"tar", "tvf", path});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // In a verbose listing the name of a regular file ends its line. The space before and the line
    // feed after it pin the whole name, so "a.yaml" would not be found in "data.yaml" or
    // "a.yaml.old".
    for (const BundleFile& file : files)
        EXPECT_NE(listed.out.find(" " + file.name + "\n"), std::string::npos) << listed.out;
}

TEST(BundleTest, UnsafeOrBrokenBundlesAreRefused) {
    TempDir base;
    // The four escaping cases all aim at this one path beside the project directory: the absolute
    // name directly, "../escaped" and "sub/../../escaped" from base/project, and "link/escaped"
    // through a link to base. One check in the loop therefore serves them all.
    const std::string escape = base / "escaped";
    const std::string ok = "kind: note\nid: a\n";
    // 2 MiB, twice the byte limit of the case that uses it, so the contents alone break that
    // limit.
    const std::string big(2 << 20, 'x');
    // Each file has 17 bytes and takes 1024 in the archive: a 512-byte header and one padded
    // 512-byte block. Cutting at 700 thus stops 188 bytes into the block of a.yaml, while cutting
    // at 1024 stops just before the header of b.yaml.
    const std::string valid = craftBundle({{"a.yaml", AE_IFREG, ok}, {"b.yaml", AE_IFREG, ok}});
    std::vector<BundleEntry> small;
    // The contents add up to 100 * 600 = 60000 bytes, below the limit of 65536 used with them. In
    // the archive a file takes a header and two blocks, 1536 bytes, so the stream passes 153600
    // and must be stopped by its own length.
    for (int i = 0; i < 100; ++i)
        small.push_back({"file" + std::to_string(i), AE_IFREG, std::string(600, 'x')});
    const std::string many = craftBundle(small);
    struct Case {
        const char* what;
        std::string bytes;
        // Compared as a prefix, so a case may leave out the end of a message, as "not a bundle: "
        // does with the reason that follows.
        std::string message;
        std::optional<std::uint64_t> size = std::nullopt;
        BundleLimits limits = {};
    };
    // In the case of a size announced beyond the limit, the archive itself is small and valid: the
    // number 1048577, one above 1 MiB, is what gets it refused.
    const Case cases[] = {
        {"an absolute name", craftBundle({{"a.yaml", AE_IFREG, ok}, {escape, AE_IFREG, "x"}}),
         "bundle entry " + escape + ": an absolute name is refused"},
        {"a leading ..", craftBundle({{"../escaped", AE_IFREG, "x"}}),
         "bundle entry ../escaped: a name with a \"..\" component is refused"},
        {"an inner ..", craftBundle({{"sub/../../escaped", AE_IFREG, "x"}}),
         "bundle entry sub/../../escaped: a name with a \"..\" component is refused"},
        {"a symbolic link",
         craftBundle({{"link", AE_IFLNK, base.path()}, {"link/escaped", AE_IFREG, "x"}}),
         "bundle entry link: a symbolic link is refused"},
        {"a hard link", craftBundle({{"a.yaml", AE_IFREG, ok}, {"b.yaml", hardLink, "a.yaml"}}),
         "bundle entry b.yaml: a hard link is refused"},
        {"a device", craftBundle({{"null", AE_IFCHR, ""}}),
         "bundle entry null: a device file is refused"},
        {"a sparse file", craftBundle({{"hole", AE_IFREG, "abcdefgh", true}}),
         "bundle entry hole: a sparse file is refused"},
        {"a FIFO", craftBundle({{"pipe", AE_IFIFO, ""}}), "bundle entry pipe: a FIFO is refused"},
        {"a name given twice",
         craftBundle({{"a.yaml", AE_IFREG, ok}, {"./a.yaml", AE_IFREG, "kind: other\n"}}),
         "bundle entry ./a.yaml: the name is given twice"},
        {"more entries than the limit",
         craftBundle({{"1", AE_IFREG, ""}, {"2", AE_IFREG, ""}, {"3", AE_IFREG, ""}}),
         "the bundle holds more than 2 entries, the limit",
         std::nullopt,
         {bundleMaxBytes, 2}},
        {"files larger than the limit",
         craftBundle({{"big", AE_IFREG, big}}),
         "the files of the bundle are larger than the limit of 1 MiB",
         std::nullopt,
         {1 << 20, bundleMaxEntries}},
        // Small files whose headers take the input beyond the limit.
        {"more bytes than the limit", many, "the bundle is larger than the limit of 65536 bytes",
         std::nullopt, BundleLimits{65536, bundleMaxEntries}},
        {"a size announced beyond the limit", valid,
         "the bundle is announced with 1048577 bytes, more than the limit of 1 MiB", (1 << 20) + 1,
         BundleLimits{1 << 20, bundleMaxEntries}},
        {"cut in the middle of an entry", valid.substr(0, 700),
         "the input ended after 700 of " + std::to_string(valid.size()) +
             " bytes: the connection closed before the whole bundle arrived",
         valid.size()},
        // A valid archive of a.yaml alone: only the announced size shows that b.yaml is missing.
        {"cut at an entry boundary", valid.substr(0, 1024),
         "the input ended after 1024 of " + std::to_string(valid.size()) +
             " bytes: the connection closed before the whole bundle arrived",
         valid.size()},
        {"more bytes than announced", valid,
         "the input holds more than the " + std::to_string(valid.size() - 512) +
             " bytes announced for the bundle",
         valid.size() - 512},
        {"not an archive", "kind: note\nid: a\n", "not a bundle: "},
        {"nothing at all", "", "no bundle arrived: the input is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = base / "project";
        // Made anew for each case and removed at its end, so files unpacked before a refusal
        // cannot collide with the names of the next case.
        fs::create_directory(dir);
        Result<void> unpacked = unpack(c.bytes, dir, c.size, c.limits);
        ASSERT_FALSE(unpacked);
        EXPECT_TRUE(unpacked.error().text.starts_with(c.message)) << unpacked.error().text;
        EXPECT_FALSE(morl::testing::fileExists(escape)) << "nothing lands outside";
        // The listing is sorted, and "escaped" would come before "project", so the first name also
        // shows whether something landed beside the directory.
        EXPECT_EQ(tree(base.path()).front(), "project");
        fs::remove_all(dir);
    }
}

class BundleFilesTest : public ::testing::Test {
protected:
    // Takes a path through the client's steps in their order: collect the project, read it, list
    // its files. The first error ends the run and is handed back unchanged, so a test can match
    // its text. With pwd left out, a directory given as path is itself the project directory.
    Result<BundleContents> contentsOf(const std::string& path,
                                      std::optional<std::string> pwd = std::nullopt) {
        ProjectArgs args;
        args.paths = {path};
        args.project = "web";
        args.pwd = pwd;
        args.allowUnknownKinds = true; // the note kind is the targets'
        Result<Project> project = collectProject(args);
        if (!project)
            return project.error();
        if (Result<void> read = readProject(project.value()); !read)
            return read.error();
        return bundleFiles(project.value());
    }

    TempDir dir;
};

TEST_F(BundleFilesTest, TheProjectDirectoryWithoutHiddenFilesAndEverySource) {
    // A hidden file that a document names as its source: it is the one hidden name expected in the
    // bundle.
    dir.write("web/a.yaml", "kind: note\nid: a\nsource: .env\n");
    // The detour must come out as data/x.txt, and once, although the walk through the directory
    // finds the same file.
    dir.write("web/b.yml", "kind: note\nid: b\nsource: ./data/../data/x.txt\n");
    dir.write("web/.env", "TOKEN=1\n");
    dir.write("web/.git/config", "hidden\n");
    dir.write("web/data/x.txt", "x\n");
    dir.write("web/data/.swap", "hidden\n");
    dir.write("outside/file.txt", "outside\n");
    // Links that stay inside: to a file it is sent as that file, to a directory not entered.
    fs::create_directory_symlink("data", dir / "web/linked-dir");
    fs::create_symlink("data/x.txt", dir / "web/linked-file");
    fs::create_symlink("nothing", dir / "web/dangling");
    // Hidden names stay home, links among them too.
    fs::create_symlink(dir / "outside/file.txt", dir / "web/.hidden-link");
    // A FIFO has no content to pack, and opening one to read would block until a writer came. It
    // must be left out without an error, as the dangling link is.
    ASSERT_EQ(::mkfifo((dir / "web/fifo").c_str(), 0600), 0);

    Result<BundleContents> contents = contentsOf(dir / "web");
    ASSERT_TRUE(contents) << contents.error().text;
    std::vector<std::string> names;
    for (const BundleFile& file : contents.value().files)
        names.push_back(file.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{".env", "a.yaml", "b.yml", "data/x.txt", "linked-file"}));
    // The documents are listed apart from the other files, under their names in the bundle; .yml
    // counts as well as .yaml.
    EXPECT_EQ(contents.value().documents, (std::vector<std::string>{"a.yaml", "b.yml"}));

    // The link's content travels as a regular file.
    Result<std::string> bundle = writeBundle(contents.value().files);
    ASSERT_TRUE(bundle);
    TempDir out;
    Result<void> unpacked = unpack(bundle.value(), out.path());
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(morl::testing::readFile(out / "linked-file"), "x\n");
}

// A hostile project names the operator's own files: a link to a key, a directory of them, or
// a source that renders to a path through such a directory. Each is refused by name, before
// any bundle is made.
TEST_F(BundleFilesTest, LinksThatLeadOutAreRefusedByName) {
    const std::string secret = dir.write("home/.ssh/id_ed25519", "PRIVATE KEY\n", 0600);
    const std::string web = dir / "web";
    // Cases with an empty source test the link by itself. The last one hides its link behind a
    // dot, a name the walk passes over, so there the document's source is what must be refused.
    struct Case {
        const char* what;
        std::string link;   // below web/
        std::string target; // where it points
        std::string source; // a note's source, rendered from {{src}}
        std::string refused;
    } cases[] = {
        {"a link to a key", "readme.txt", secret, "",
         "the symbolic link " + web + "/readme.txt (to " + secret + ") leads outside"},
        {"a relative link out", "docs/key", "../../home/.ssh/id_ed25519", "",
         "the symbolic link " + web + "/docs/key (to ../../home/.ssh/id_ed25519) leads outside"},
        {"a link to a directory out", "keys", dir / "home/.ssh", "",
         "the symbolic link " + web + "/keys (to " + (dir / "home/.ssh") + ") leads outside"},
        {"an absolute link, even to inside", "abs", web + "/a.yaml", "",
         "the symbolic link " + web + "/abs (to " + web + "/a.yaml) leads outside"},
        {"a rendered source through a hidden linked directory", ".keys", dir / "home/.ssh",
         ".keys/id_ed25519", "document a: source .keys/id_ed25519 leads outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the links themselves and does not follow them, so the key under home/ is still
        // there for the next case.
        fs::remove_all(web);
        // The quotes are needed: bare braces would begin a YAML mapping. When the case has no
        // source, the line is left out and src is set but not used.
        dir.write("web/a.yaml", std::string("kind: note\nid: a\n") +
                                    (c.source.empty() ? "" : "source: \"{{src}}\"\n"));
        // docs/key needs its directory first. A relative target counts from the link's own
        // directory: from web/docs, "../../home/.ssh" is home/.ssh beside web.
        fs::create_directories(fs::path(web + "/" + c.link).parent_path());
        fs::create_symlink(c.target, web + "/" + c.link);
        ProjectArgs args{{web}, std::nullopt, std::nullopt};
        args.vars = {"src=" + c.source};
        args.allowUnknownKinds = true;
        // Collecting and reading must both succeed, which shows that the refusal comes from
        // bundleFiles. contentsOf is not used because it takes no variables.
        Result<Project> project = collectProject(args);
        ASSERT_TRUE(project);
        ASSERT_TRUE(readProject(project.value()));
        Result<BundleContents> contents = bundleFiles(project.value());
        ASSERT_FALSE(contents);
        EXPECT_NE(contents.error().text.find(c.refused + " the project directory " + web),
                  std::string::npos)
            << contents.error().text;
    }
}

TEST_F(BundleFilesTest, WhatLiesOutsideTheProjectDirectoryIsRefused) {
    // The project directory is web/sub, so this source points beside web. No such file is written:
    // the path alone must be enough for the refusal, not a failed read.
    dir.write("web/sub/a.yaml", "kind: note\nid: a\nsource: ../../secret\n");
    dir.write("web/b.yaml", "kind: note\nid: b\n");
    Result<BundleContents> source = contentsOf(dir / "web/sub");
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().text.find("source ../../secret leads outside the project directory"),
              std::string::npos)
        << source.error().text;
    // Here the document file itself is at fault: it has no source, but it lies one level above the
    // project directory given as pwd.
    Result<BundleContents> file = contentsOf(dir / "web/b.yaml", dir / "web/sub");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().text.find("lies outside the project directory " + (dir / "web/sub")),
              std::string::npos)
        << file.error().text;
}

// The packing side checks the same two limits by itself. The three empty files can break just the
// count, 3 against 2, and the single file of 2 MiB just the size, 1 MiB.
TEST(BundleWriteTest, TheLimitsHoldBeforeAnythingIsSent) {
    TempDir src;
    std::vector<BundleFile> three = {
        {"1", src.write("1", "")}, {"2", src.write("2", "")}, {"3", src.write("3", "")}};
    Result<std::string> many = writeBundle(three, {bundleMaxBytes, 2});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text, "the bundle would hold 3 files, more than the limit of 2");
    Result<std::string> large =
        writeBundle({{"big", src.write("big", std::string(2 << 20, 'x'))}}, {1 << 20, 10});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, "the bundle would be larger than the limit of 1 MiB");
}

} // namespace
} // namespace morl::client
