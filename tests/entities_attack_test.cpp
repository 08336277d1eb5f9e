// The shipped kinds as a hostile local user would try them: a real unprivileged user (nobody)
// owns a directory that root's documents manage, and plants links, names and swaps there
// while the kinds run as root. Whatever the user does, root's files stay exactly as they were.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/entity_runner.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

constexpr uid_t attacker = 65534; // nobody
constexpr gid_t attackerGroup = 65534;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Everything below dir, with type, mode, owner and content: equal listings, nothing changed.
std::string listing(const std::string& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string path = entry.path().string();
        struct stat info {};
        ::lstat(path.c_str(), &info);
        std::string line = path + " " + std::to_string(info.st_mode) + " " +
                           std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
        if (S_ISREG(info.st_mode))
            line += " " + readFile(path);
        else if (S_ISLNK(info.st_mode))
            line += " -> " + std::filesystem::read_symlink(path).string();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

// Starts body in a child process running as the attacker; the child exits 0 when body
// returns, 120 when it could not drop root.
pid_t startAsAttacker(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(attackerGroup, attackerGroup, attackerGroup) ||
        ::setresuid(attacker, attacker, attacker) != 0)
        ::_exit(120);
    body();
    ::_exit(0);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body as the attacker and waits for it.
void asAttacker(const std::function<void()>& body) {
    ASSERT_EQ(waitFor(startAsAttacker(body)), 0);
}

// The attacker in a loop while the kinds run: setUp once, then step over and over until
// stop(), and after 50 million steps at the latest.
class Racer {
public:
    Racer(const std::function<void()>& setUp, const std::function<void()>& step) {
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = startAsAttacker([&] {
            ::close(stop_[1]);
            setUp();
            ::fcntl(stop_[0], F_SETFL, O_NONBLOCK);
            char byte;
            for (long i = 0; i < 50'000'000 && ::read(stop_[0], &byte, 1) < 0; ++i)
                step();
        });
        ::close(stop_[0]);
    }
    ~Racer() {
        if (pid_ > 0)
            stop();
    }
    // Tells it to stop; its exit status (0 when it ran as the attacker to the end).
    int stop() {
        ::close(stop_[1]);
        int status = waitFor(pid_);
        pid_ = -1;
        return status;
    }

private:
    int stop_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A scratch tree: root/ holds root's files (a secret file 0600, a private directory 0700),
// home/ belongs to the attacker. "{root}", "{home}" and "{pwd}" in texts stand for them.
class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the kinds run as root";
        ::chmod(scratch.path().c_str(), 0755);
        std::filesystem::create_directories(scratch / "root/private");
        ::chmod((scratch / "root/private").c_str(), 0700);
        scratch.write("root/secret", "secret\n", 0600);
        std::filesystem::create_directories(scratch / "home/project");
        for (const char* dir : {"home", "home/project"})
            ASSERT_EQ(::chown((scratch / dir).c_str(), attacker, attackerGroup), 0);
        rootBefore = listing(scratch / "root");
    }

    std::string expand(std::string text) const {
        replaceAll(text, "{root}", scratch / "root");
        replaceAll(text, "{home}", scratch / "home");
        replaceAll(text, "{pwd}", scratch / "home/project");
        return text;
    }

    ActionOutcome act(const std::string& kind, const std::string& action, const std::string& yaml,
                      const std::string& pwd = "{pwd}") {
        std::string doc = documents.path() + "/doc" + std::to_string(++written);
        files.write(doc, expand(yaml));
        return runAction({entityPath(kind), action, "e", doc, "", expand(pwd), {}});
    }

    void expectRootUntouched() { EXPECT_EQ(listing(scratch / "root"), rootBefore); }

    TempDir scratch;
    TempDir documents;
    DocumentFiles files;
    int written = 0;
    std::string rootBefore;
};

// The user replaces a parent directory of the managed path with a link to a root directory.
// Every action of every kind stops at the link, says why, and changes nothing.
TEST_F(AttackTest, ParentSwappedForALinkIsNeverFollowed) {
    asAttacker([&] { ::symlink((scratch / "root").c_str(), (scratch / "home/conf").c_str()); });
    const std::string refusal =
        ": error: {home}/conf is a symbolic link owned by uid 65534: not following it\n";
    const struct {
        const char* kind;
        const char* document;
        const char* path;
    } cases[] = {
        {"file",
         "kind: file\nid: e\npath: '{home}/conf/secret'\ncontent: owned\nmode: \"0666\"\n"
         "owner: 65534\n",
         "{home}/conf/secret"},
        {"directory",
         "kind: directory\nid: e\npath: '{home}/conf/private'\nmode: \"0777\"\nowner: 65534\n",
         "{home}/conf/private"},
        {"directory", "kind: directory\nid: e\npath: '{home}/conf/new/deeper'\nparents: true\n",
         "{home}/conf/new/deeper"},
        {"symlink", "kind: symlink\nid: e\npath: '{home}/conf/planted'\ntarget: /tmp\n",
         "{home}/conf/planted"},
        {"line", "kind: line\nid: e\npath: '{home}/conf/secret'\nline: owned\n",
         "{home}/conf/secret"},
    };
    for (const auto& c : cases) {
        for (const char* action : {"create", "update", "compare", "delete"}) {
            SCOPED_TRACE(std::string(c.kind) + " " + action + " " + c.path);
            ActionOutcome outcome = act(c.kind, action, c.document);
            // A compare that cannot look could not tell; the other actions fail.
            EXPECT_EQ(outcome.status, std::string(action) == "compare" ? 2 : 1);
            EXPECT_EQ(outcome.output, expand(std::string(c.kind) + " " + c.path + refusal));
        }
    }
    expectRootUntouched();
}

// The user plants names where the kinds used to put their temporary files: the pid-numbered
// link names of the coming processes, and as many random-looking names as fit. The kinds
// create their own names exclusively, so every planted link stays as it was, unfollowed.
TEST_F(AttackTest, PlantedTemporaryNamesAreNeverWrittenThrough) {
    scratch.write("home/conf", "a\n", 0644);
    ::chown((scratch / "home/conf").c_str(), attacker, attackerGroup);
    asAttacker([&] {
        ::symlink("old", (scratch / "home/link").c_str());
        // Links to root's directory: a kind that wrote through one would put its file or its
        // link inside that directory; links to root's secret: it would overwrite the file.
        std::string targets[] = {scratch / "root", scratch / "root/secret"};
        pid_t next = ::getpid();
        char name[64];
        for (const char* base : {"conf", "link", "file"}) {
            for (pid_t pid = next; pid < next + 1000; ++pid) {
                std::snprintf(name, sizeof name, "/.%s.morl.%d", base, pid);
                ::symlink(targets[pid % 2].c_str(), (scratch / "home" + name).c_str());
            }
            for (unsigned n = 0; n < 1000; ++n) {
                std::snprintf(name, sizeof name, "/.%s.morl.%08x", base, n * 1431655765U);
                ::symlink(targets[n % 2].c_str(), (scratch / "home" + name).c_str());
            }
        }
    });
    // The planted names, each a link into root's files, counted so that a failure stays short.
    auto planted = [&] {
        std::size_t links = 0;
        for (const auto& entry : std::filesystem::directory_iterator(scratch / "home")) {
            std::string name = entry.path().filename().string();
            if (name.front() == '.' && entry.is_symlink() &&
                std::filesystem::read_symlink(entry.path()).string().starts_with(scratch / "root"))
                ++links;
        }
        return links;
    };
    std::size_t plantedBefore = planted();
    ASSERT_EQ(plantedBefore, 3u * 2000u);
    const struct {
        const char* kind;
        const char* document;
        const char* output;
    } cases[] = {
        {"line", "kind: line\nid: e\npath: '{home}/conf'\nline: added\n",
         "line {home}/conf: line added\n"},
        {"file", "kind: file\nid: e\npath: '{home}/file'\ncontent: new\nmode: \"0666\"\n",
         "file {home}/file: created\n"},
        {"symlink", "kind: symlink\nid: e\npath: '{home}/link'\ntarget: new\n",
         "symlink {home}/link: target changed from old to new\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ActionOutcome outcome = act(c.kind, "create", c.document);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, expand(c.output));
    }
    EXPECT_EQ(readFile(scratch / "home/conf"), "a\nadded\n");
    EXPECT_EQ(readFile(scratch / "home/file"), "new");
    EXPECT_EQ(std::filesystem::read_symlink(scratch / "home/link"), "new");
    // Every planted link is still there, still pointing where it did, and nothing was added.
    EXPECT_EQ(planted(), plantedBefore);
    std::size_t entries = std::distance(std::filesystem::directory_iterator(scratch / "home"),
                                        std::filesystem::directory_iterator());
    EXPECT_EQ(entries, plantedBefore + 4); // conf, file, link, project
    expectRootUntouched();
}

// A racing helper swaps a name in the user's directory, atomically and over and over, between
// something of the user's and a link to root's: the managed path itself, or its parent. The
// kind runs many times meanwhile; whichever state each run meets, root's files stay as they
// were. Each run either acts on the user's own file or fails with its message.
struct Race {
    const char* name;
    const char* kind;
    const char* document;
    const char* swapped; // below home: the name the helper swaps
    bool userDirectory;  // the user's side of the swap is a directory (else a regular file)
    const char* linkTo;  // below root: where the planted link points
};

void PrintTo(const Race& r, std::ostream* out) {
    *out << r.name;
}

class RaceTest : public AttackTest, public ::testing::WithParamInterface<Race> {};

const Race races[] = {
    {"file_final", "file",
     "kind: file\nid: e\npath: '{home}/x'\ncontent: owned\nmode: \"0666\"\nowner: 65534\n", "x",
     false, "secret"},
    {"file_parent", "file",
     "kind: file\nid: e\npath: '{home}/x/secret'\ncontent: owned\nmode: \"0666\"\n"
     "owner: 65534\n",
     "x", true, ""},
    {"directory_final", "directory",
     "kind: directory\nid: e\npath: '{home}/x'\nmode: \"0777\"\nowner: 65534\n", "x", true,
     "private"},
    {"directory_parent", "directory",
     "kind: directory\nid: e\npath: '{home}/x/private'\nmode: \"0777\"\nowner: 65534\n", "x", true,
     ""},
    {"line_final", "line", "kind: line\nid: e\npath: '{home}/x'\nline: owned\n", "x", false,
     "secret"},
    {"line_parent", "line", "kind: line\nid: e\npath: '{home}/x/secret'\nline: owned\n", "x", true,
     ""},
    {"symlink_parent", "symlink", "kind: symlink\nid: e\npath: '{home}/x/planted'\ntarget: /\n",
     "x", true, ""},
};

// The runs of each kind against the swapping attacker. Under a sanitizer each kind starts ten
// times slower, and what the sanitizer adds (memory errors in the kinds) shows in a few runs;
// the plain build runs them all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int raceRuns = 32;
#else
constexpr int raceRuns = 120;
#endif

TEST_P(RaceTest, SwappingInALoopNeverReachesRootsFiles) {
    const Race& r = GetParam();
    std::string home = scratch / "home";
    std::string target = r.linkTo[0] ? scratch / "root/" + r.linkTo : scratch / "root";
    std::string mine = home + "/" + r.swapped;
    std::string other = mine + ".swap";
    Racer racer(
        [&] {
            if (r.userDirectory) {
                ::mkdir(mine.c_str(), 0777);
            } else {
                int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                ::close(fd);
            }
            ::symlink(target.c_str(), other.c_str());
        },
        [&] { ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE); });
    // Let the helper set up before the first run.
    for (int i = 0; i < 1000 && !fileExists(home + "/" + r.swapped + ".swap"); ++i)
        ::usleep(1000);
    const char* actions[] = {"create", "compare", "update", "delete"};
    for (int run = 0; run < raceRuns; ++run) {
        const char* action = actions[run % 4];
        ActionOutcome outcome = act(r.kind, action, r.document);
        SCOPED_TRACE(std::string(action) + ": " + outcome.output);
        // A compare that meets the swap may also say that it could not tell.
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1 ||
                    (outcome.status == 2 && std::string(action) == "compare"));
        EXPECT_EQ(outcome.output.find(scratch / "root"), std::string::npos);
    }
    EXPECT_EQ(racer.stop(), 0);
    expectRootUntouched();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RaceTest, ::testing::ValuesIn(races),
                         [](const ::testing::TestParamInfo<Race>& info) {
                             return std::string(info.param.name);
                         });

// A source must come from inside the project: a link the user placed there that leads to a
// root file, a ".." name, or a project directory that is itself the user's link, is refused
// before anything is written.
TEST_F(AttackTest, SourceNeverLeavesTheProject) {
    asAttacker([&] {
        ::symlink((scratch / "root/secret").c_str(), (scratch / "home/project/banner").c_str());
        ::symlink((scratch / "root").c_str(), (scratch / "home/elsewhere").c_str());
    });
    const struct {
        const char* source;
        const char* pwd;
        const char* output;
    } cases[] = {
        {"banner", "{pwd}",
         "file e: error: source banner leads outside the project directory {pwd}\n"},
        {"../../root/secret", "{pwd}",
         "file e: error: source ../../root/secret leads outside the project directory {pwd}\n"},
        {"secret", "{home}/elsewhere",
         "file e: error: cannot read source {home}/elsewhere/secret: {home}/elsewhere is a "
         "symbolic link owned by uid 65534: not following it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string doc = std::string("kind: file\nid: e\npath: '{home}/copy'\nsource: '") +
                          c.source + "'\nmode: \"0644\"\n";
        ActionOutcome outcome = act("file", "create", doc, c.pwd);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.output, expand(c.output));
        EXPECT_FALSE(fileExists(scratch / "home/copy"));
    }
    expectRootUntouched();
}

// A root command whose guard lies in the user's directory: the user removes the guard and puts
// a link to root's file in its place, over and over, while applies run. Such a guard is
// refused, so the command never runs and never writes through the link; run as the account
// that owns the directory, it writes as that account, which cannot reach root's file.
TEST_F(AttackTest, CommandGuardInAUsersDirectoryCannotBeRaced) {
    const std::string home = scratch / "home";
    const std::string guard = home + "/key";
    const std::string secret = scratch / "root/secret";
    Racer racer([] {},
                [&] {
                    ::unlink(guard.c_str());
                    ::symlink(secret.c_str(), guard.c_str());
                });
    const std::string asRoot = "kind: command\nid: e\nrun: [dd, if=/dev/zero, 'of={home}/key', "
                               "bs=4, count=1, status=none]\ncreates: '{home}/key'\n";
    const std::string refusal =
        expand("command e: error: field \"creates\": {home} is owned by uid 65534: not trusting "
               "what is in it\n");
    auto start = std::chrono::steady_clock::now();
    int runs = 0;
    int others = 0; // outcomes other than the refusal; the first one is kept to show
    std::string other;
    // A second of applies, and at least a few however slow a build's kinds start.
    for (; runs < 400 &&
           (runs < 5 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
         ++runs) {
        ActionOutcome outcome = act("command", runs % 2 ? "compare" : "create", asRoot);
        if (outcome.output != refusal || outcome.status != (runs % 2 ? 2 : 1)) {
            if (others++ == 0)
                other = outcome.output;
        }
    }
    EXPECT_EQ(others, 0) << "the first: " << other;
    // As the directory's owner the command runs; what it opens, it opens as that account.
    const std::string asOwner = asRoot + "user: nobody\n";
    for (int run = 0; run < 8; ++run) {
        ActionOutcome outcome = act("command", "create", asOwner);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.output;
        EXPECT_EQ(outcome.output.find("not trusting"), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(racer.stop(), 0);
    expectRootUntouched();
}

// What the user can place in a directory of their own never decides or runs a root command:
// a guard made in advance does not fake "done", a program of theirs is not run, and their
// directory is not a root command's working directory.
TEST_F(AttackTest, CommandRefusesWhatAUserCouldHavePlaced) {
    asAttacker([&] {
        ::close(::open((scratch / "home/made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        ::symlink("/bin/true", (scratch / "home/tool").c_str());
    });
    const struct {
        const char* document;
        const char* error;
    } cases[] = {
        {"run: [sh, -c, 'echo owned > {root}/secret']\ncreates: '{home}/made'\n",
         "field \"creates\": {home} is owned by uid 65534: not trusting what is in it"},
        {"run: [sh, -c, 'echo owned > {root}/secret']\ncreates: '{home}/sub/made'\n",
         "field \"creates\": {home} is owned by uid 65534: not trusting what is in it"},
        {"run: ['{home}/tool']\ncreates: '{root}/made'\n",
         "field \"run\": {home} is owned by uid 65534: not trusting what is in it"},
        {"run: [sh, -c, 'echo owned > {root}/secret']\nunless: ['{home}/tool']\n",
         "field \"unless\": {home} is owned by uid 65534: not trusting what is in it"},
        {"run: [sh, -c, 'echo owned > secret']\ncwd: '{home}'\ncreates: '{root}/made'\n",
         "field \"cwd\": {home} is owned by uid 65534: not trusting what is in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        for (const char* action : {"create", "compare"}) {
            ActionOutcome outcome =
                act("command", action, std::string("kind: command\nid: e\n") + c.document);
            EXPECT_EQ(outcome.status, std::string(action) == "compare" ? 2 : 1);
            EXPECT_EQ(outcome.output, expand(std::string("command e: error: ") + c.error + "\n"));
        }
    }
    EXPECT_FALSE(fileExists(scratch / "root/made"));
    EXPECT_FALSE(fileExists(scratch / "home/secret"));
    expectRootUntouched();
}

// The quick start's note kind, applied where a user got to its directory first: the user
// owns the directory the old example wrote into (a /tmp/notes made before root's mkdir -p)
// and planted the note's name there as a link to root's file. The note kind writes only into
// the directory it makes for root alone, below /var/lib (private to this test), and leaves the
// user's directory and root's file alone.
TEST_F(AttackTest, QuickStartNoteNeverWritesThroughAPlantedLink) {
    std::filesystem::create_directory(scratch / "home/notes");
    ASSERT_EQ(::chown((scratch / "home/notes").c_str(), attacker, attackerGroup), 0);
    asAttacker([&] {
        ::symlink((scratch / "root/secret").c_str(), (scratch / "home/notes/hello.note").c_str());
    });
    std::string doc = documents / "notes.yaml";
    files.write(doc, "kind: note\nid: hello\ntext: Hello from morl\n");
    ActionOutcome outcome =
        runAction({std::string(MORL_SOURCE_DIR) + "/examples/entities/note",
                   "create",
                   "hello",
                   doc,
                   "",
                   scratch / "home/notes",
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount -t tmpfs -o mode=0755 tmpfs /var/lib"
                    " && \"$0\" \"$@\" && stat -c '%a %U' /var/lib/morl-notes "
                    "/var/lib/morl-notes/hello.note && cmp \"$MORL_DOCUMENT\" "
                    "/var/lib/morl-notes/hello.note"}});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output,
              "note hello: wrote /var/lib/morl-notes/hello.note\n700 root\n600 root\n");
    EXPECT_EQ(std::filesystem::read_symlink(scratch / "home/notes/hello.note"),
              scratch / "root/secret");
    expectRootUntouched();
}

// A new account's home asked for in the user's directory, while the user swaps the name, over
// and over, between a directory of theirs and a link to root's file: useradd would give the
// account whatever the name is when it changes the owner. Such a home is refused before the
// account is made, every time. Each create runs in a user database of its own (createAccount).
TEST_F(AttackTest, HomeInAUsersDirectoryCannotBeRaced) {
    const std::string home = scratch / "home/alice";
    const std::string swap = home + ".swap";
    Racer racer(
        [&] {
            ::mkdir(home.c_str(), 0777);
            ::symlink((scratch / "root/secret").c_str(), swap.c_str());
        },
        [&] { ::renameat2(AT_FDCWD, home.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE); });
    const std::string refusal = expand("user morl-race-test: error: field \"home\": {home} is "
                                       "owned by uid 65534: not trusting what is in it\n");
    auto start = std::chrono::steady_clock::now();
    int runs = 0, others = 0;
    std::string other;
    for (; runs < 100 &&
           (runs < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
         ++runs) {
        ActionOutcome outcome = createAccount(
            documents, "kind: user\nid: e\nname: morl-race-test\nhome: '" + home + "'\n");
        if ((outcome.output != refusal || outcome.status != 1) && others++ == 0)
            other = outcome.output;
    }
    EXPECT_EQ(racer.stop(), 0);
    EXPECT_EQ(others, 0) << "the first: " << other;
    expectRootUntouched();
}

// The links every system has keep working: root placed them where only root can write.
// Looked at only (the host's files are not to be changed); creating through them is shown in
// a private mount namespace below.
TEST(SystemLinksTest, KindsFollowTheSystemsOwnLinks) {
    std::ifstream release("/usr/lib/os-release");
    std::string firstLine;
    std::getline(release, firstLine);
    const struct {
        const char* link; // must be a link on this system for the row to apply
        const char* kind;
        std::string document;
        int status;
        std::string output;
    } rows[] = {
        {"/var/run", "directory", "kind: directory\nid: e\npath: /var/run/lock\n", 0, ""},
        {"/var/run", "file", "kind: file\nid: e\npath: /var/run/morl-none\ncontent: x\n", 1,
         "file /var/run/morl-none: missing\n"},
        {"/lib", "file", "kind: file\nid: e\npath: /lib/os-release\ncontent: x\n", 1,
         "file /lib/os-release: content differs\n"},
        {"/lib", "line", "kind: line\nid: e\npath: /lib/os-release\nline: '" + firstLine + "'\n", 0,
         ""},
        {"/bin", "symlink", "kind: symlink\nid: e\npath: /bin/morl-none\ntarget: x\n", 1,
         "symlink /bin/morl-none: missing\n"},
    };
    TempDir dir;
    DocumentFiles files;
    int n = 0;
    for (const auto& row : rows) {
        struct stat info {};
        if (::lstat(row.link, &info) != 0 || !S_ISLNK(info.st_mode))
            continue;
        SCOPED_TRACE(row.document);
        std::string doc = dir / ("doc" + std::to_string(++n));
        files.write(doc, row.document);
        // Without a diff, which would show this machine's file.
        ActionOutcome outcome =
            runAction({entityPath(row.kind), "compare", "e", doc, "", "", {}, {"MORL_NO_DIFF=1"}});
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.output, row.output);
    }
}

// Creating through /var/run, in a private mount namespace with its own /run.
TEST(SystemLinksTest, CreatesThroughVarRun) {
    struct stat info {};
    if (::lstat("/var/run", &info) != 0 || !S_ISLNK(info.st_mode))
        GTEST_SKIP() << "/var/run is not a link here";
    TempDir dir;
    DocumentFiles files;
    files.write(dir / "doc",
                "kind: directory\nid: e\npath: /var/run/morl-kinds/a\nparents: true\n");
    ActionOutcome outcome =
        runAction({entityPath("directory"),
                   "create",
                   "e",
                   dir / "doc",
                   "",
                   "",
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount -t tmpfs tmpfs /run && \"$0\" "
                    "\"$@\" && stat -c '%a %u' /run/morl-kinds/a"}});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output,
              "directory /var/run/morl-kinds/a: created parent directory /var/run/morl-kinds\n"
              "directory /var/run/morl-kinds/a: created\n"
              "755 0\n");
    EXPECT_FALSE(fileExists("/run/morl-kinds"));
}

} // namespace
} // namespace morl::testing
