#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/spawn.h"
#include "process/subprocess_set.h"

namespace morl::process {
namespace {

// What every child of a set wrote and how it ended, by child.
struct Collected : SubprocessEvents {
    std::map<std::size_t, std::string> out, err;
    std::map<std::size_t, ExitStatus> ended;
    std::map<std::size_t, int> closes;

    void output(std::size_t child, Stream stream, std::string_view bytes) override {
        (stream == Stream::out ? out : err)[child].append(bytes);
    }
    void closed(std::size_t child, Stream) override { ++closes[child]; }
    void exited(std::size_t child, ExitStatus status) override { ended[child] = status; }
};

void runAll(SubprocessSet& set, Collected& events) {
    while (set.runningCount() > 0)
        ASSERT_TRUE(set.poll(events));
}

std::vector<std::string> environment() {
    return currentEnvironment();
}

// The parent ignores and blocks signals of its own; every way of starting a child must start it
// with default dispositions (the two signals glibc reserves included) and an empty mask.
TEST(SpawnTest, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
    const std::string expected = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    std::vector<std::string> argv = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};

    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousInt {};
    ::sigaction(SIGINT, &ignore, &previousInt);

    std::string viaSet, viaOutput;
    {
        SubprocessSet set;
        Result<std::size_t> child = set.start(argv, environment(), "");
        ASSERT_TRUE(child) << child.error().text;
        Collected events;
        runAll(set, events);
        viaSet = events.out[child.value()];
    }
    {
        Result<Pipe> pipe = makePipe();
        ASSERT_TRUE(pipe);
        std::vector<char*> args = pointers(argv);
        std::vector<char*> env{nullptr};
        Result<pid_t> pid =
            spawnWithOutput(args[0], args.data(), env.data(), pipe.value().writeEnd.get());
        ASSERT_TRUE(pid) << pid.error().text;
        pipe.value().writeEnd.reset();
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe.value().readEnd.get(), buffer, sizeof buffer)) > 0;)
            viaOutput.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid.value(), nullptr, 0);
    }

    ::sigaction(SIGINT, &previousInt, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(viaSet, expected);
    EXPECT_EQ(viaOutput, expected);
}

// A set-up step that the system refuses is an Error with its errno, and so is a failed exec.
TEST(SpawnTest, EveryFailedStepIsAnErrorWithItsErrno) {
    struct Case {
        const char* name;
        std::function<Result<void>(SpawnSetup&)> step;
        int errnum;
    };
    const Case cases[] = {
        {"redirect from a closed descriptor",
         [](SpawnSetup& s) { return s.redirect(-1, STDOUT_FILENO); }, EBADF},
        {"open onto a negative descriptor",
         [](SpawnSetup& s) { return s.open(-1, "/dev/null", O_RDONLY); }, EBADF},
        {"close from a negative descriptor", [](SpawnSetup& s) { return s.closeFrom(-1); }, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnSetup setup;
        Result<void> r = c.step(setup);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errnum, c.errnum);
        EXPECT_NE(r.error().text.find("posix_spawn"), std::string::npos) << r.error().text;
    }

    std::vector<std::string> missing = {"/nonexistent/program"};
    std::vector<std::string> notExecutable = {"/"};
    for (auto [argv, errnum] : {std::pair{missing, ENOENT}, std::pair{notExecutable, EACCES}}) {
        SCOPED_TRACE(argv.front());
        SubprocessSet set;
        Result<std::size_t> child = set.start(argv, environment(), "");
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().errnum, errnum);
        EXPECT_EQ(set.runningCount(), 0u);
    }
}

// With a standard descriptor closed, a new pipe would take it; its ends must stay above 2, or
// the child's file actions would overwrite them.
TEST(SpawnTest, PipeEndsStayOffTheStandardDescriptors) {
    int savedIn = ::dup(STDIN_FILENO);
    ASSERT_GE(savedIn, 0);
    ::close(STDIN_FILENO);
    Result<Pipe> pipe = makePipe();
    ::dup2(savedIn, STDIN_FILENO);
    ::close(savedIn);
    ASSERT_TRUE(pipe) << pipe.error().text;
    EXPECT_GT(pipe.value().readEnd.get(), STDERR_FILENO);
    EXPECT_GT(pipe.value().writeEnd.get(), STDERR_FILENO);
    EXPECT_NE(::fcntl(pipe.value().readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(pipe.value().writeEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Several children at once: each one's input, outputs and exit reach it alone, whatever the
// order in which they end.
TEST(SubprocessSetTest, KeepsEachChildsStreamsAndStatusApart) {
    // Larger than a pipe holds, so that feeding it must go along with reading the output.
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 100)
        big[i] = '\n';
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        std::string out, err;
        ExitStatus status;
    };
    const std::vector<Case> cases = {
        {{"cat"}, big, big, "", {0, false}},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", "out\n", "err\n", {3, false}},
        {{"sh", "-c", "read line; echo \"got $line\"; kill -TERM $$"},
         "one\ntwo\n",
         "got one\n",
         "",
         {128 + SIGTERM, true}},
        // Exits without reading a large input: feeding it must not end this process.
        {{"true"}, big, "", "", {0, false}},
    };
    SubprocessSet set;
    std::vector<std::size_t> children;
    for (const Case& c : cases) {
        Result<std::size_t> child = set.start(c.argv, environment(), c.input);
        ASSERT_TRUE(child) << child.error().text;
        children.push_back(child.value());
    }
    EXPECT_EQ(set.runningCount(), cases.size());
    Collected events;
    runAll(set, events);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].argv.back());
        std::size_t child = children[i];
        EXPECT_FALSE(set.running(child));
        EXPECT_EQ(events.out[child], cases[i].out);
        EXPECT_EQ(events.err[child], cases[i].err);
        EXPECT_EQ(events.ended[child].status, cases[i].status.status);
        EXPECT_EQ(events.ended[child].signalled, cases[i].status.signalled);
        EXPECT_EQ(events.closes[child], 2);
    }
}

// A signal reaches the child it is sent to; a readable wake descriptor ends a poll that has
// nothing else to report.
TEST(SubprocessSetTest, SignalsOneChildAndWakesForTheCaller) {
    std::optional<SubprocessSet> children;
    SubprocessSet& set = children.emplace();
    Result<std::size_t> sleeper = set.start({"sleep", "30"}, environment(), "");
    Result<std::size_t> other = set.start({"sleep", "30"}, environment(), "");
    ASSERT_TRUE(sleeper && other);

    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    Collected events;
    ASSERT_TRUE(set.poll(events, wake[0]));
    EXPECT_TRUE(events.ended.empty());
    EXPECT_EQ(set.runningCount(), 2u);
    ::close(wake[0]);
    ::close(wake[1]);

    set.signal(sleeper.value(), SIGKILL);
    while (set.running(sleeper.value()))
        ASSERT_TRUE(set.poll(events));
    EXPECT_EQ(events.ended[sleeper.value()].status, 128 + SIGKILL);
    EXPECT_TRUE(events.ended[sleeper.value()].signalled);
    EXPECT_TRUE(set.running(other.value()));
    // The set kills and reaps what still runs when it goes.
    pid_t left = set.pid(other.value());
    children.reset();
    EXPECT_EQ(::kill(left, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace morl::process
