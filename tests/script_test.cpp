/*
 * Runs shell scripts through runScript and checks what the reply receives, which outcome comes
 * back and what the child process is given. The fixture holds a temporary entities directory; a
 * test writes its scripts there and usually calls run, which adds the directory, pwd and started
 * as context. MemoryReply keeps the body and its state at the flushes, so a test can check when a
 * line was passed on. Refusals are checked with marker files that a started script would leave.
 * Tests that change signal handling or standard input put it back before they judge the result.
 */
#include "daemon/script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/memory_reply.h"
#include "support/temp_dir.h"

namespace morl {
namespace {

using testing::fileExists;
using testing::MemoryReply;
using testing::readFile;
using testing::TempDir;

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Gives success a text of its own, so a test that expects an error can compare strings directly
// and fails readably when the call succeeded, without reading error() of a success.
std::string errorText(const Result<void>& result) {
    return result ? "<no error>" : result.error().text;
}

// Entity scripts live in a temporary entities directory; each test writes the scripts it runs.
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override { ::mkdir((dir / "entities").c_str(), 0755); }

    const std::string& entities() const { return entities_; }

    // One script run as a run starts it: from this test's entities, for the project in pwd.
    Result<void> run(std::string_view action, std::string_view id, std::string_view kind,
                     std::string_view newdata, std::string_view olddata, Reply& reply) {
        // pwd and started are read at the time of the call, so a test sets them beforehand. The
        // context fields after them keep their defaults; a test that needs those builds its own
        // ScriptContext.
        return runScript(ScriptContext{entities_, pwd, started}, action, id, kind, newdata, olddata,
                         reply);
    }

    // The first line names the interpreter, without which the kernel refuses to execute the file.
    // Loops reuse one kind and count on the new body replacing the old one. A kind may hold a "/",
    // as in sub/env.
    void addScript(const std::string& kind, const std::string& body, mode_t mode = 0755) {
        dir.write("entities/" + kind, "#!/bin/sh\n" + body, mode);
    }

    // A script that prints the bytes of the file it is given as its document.
    void addEchoScript() { addScript("echo", "exec /bin/cat \"$MORL_DOCUMENT\"\n"); }

    // A script that leaves a mark when it runs, to prove that a refused call started nothing.
    std::string addMarkerScript(const std::string& kind) {
        // The counter gives every marker of a test its own name, ran-0, ran-1 and so on. The path
        // stands in single quotes in the script, so it must not contain one.
        std::string marker = dir / ("ran-" + std::to_string(markers_++));
        addScript(kind, "echo ran > '" + marker + "'\n");
        return marker;
    }

    // Has to be declared before entities_, which is initialized from it; members are built in
    // declaration order.
    TempDir dir;
    // The final "/" matters: the kind is appended directly, and the expected messages are put
    // together the same way.
    const std::string entities_ = dir / "entities/";
    std::string pwd;           // the project directory the scripts are told
    std::uint64_t started = 0; // when their run began

private:
    int markers_ = 0;
};

TEST_F(ScriptTest, StreamsOutputLineByLine) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    std::string many;
    // Close to 89,000 bytes in short lines, more than a Linux pipe holds by default, so the output
    // cannot arrive in one piece and some lines may be split between reads.
    for (int i = 0; i < 3000; ++i)
        many += "line " + std::to_string(i) + repeat('.', 20) + "\n";
    // Each line is under the limit, but two together are over it. A length count that was not
    // reset at the line feed would cut the second line.
    std::string longLines =
        repeat('a', 40000) + "\n" + repeat('b', 40000) + "\n" + repeat('c', 40000) + "\n";
    // What an over-long line of x becomes: its first 65,535 bytes and the mark.
    const std::string mark = "[morl] Line cut at 65535 bytes\n";
    const std::string cut = repeat('x', 65535) + "\n" + mark;
    // A CR right before the line feed or the end of the output is dropped, and a last line without
    // a line feed gets one. The CR counts towards the limit: 65,534 x and a CR make 65,535 bytes
    // and pass, while 65,535 x and a CR make 65,536 and are cut. The rest of a cut line is thrown
    // away, and the next line comes through as usual.
    const Case cases[] = {
        {"no output", "", ""},
        {"CR LF and a last line", "a\r\nb", "a\nb\n"},
        {"empty lines count", "\n\nx\n", "\n\nx\n"},
        {"only one CR dropped", "x\r\r\n", "x\r\n"},
        {"CR inside a line kept", "a\rb\n", "a\rb\n"},
        {"CR ending the last line", "end\r", "end\n"},
        {"a lone CR", "\r", "\n"},
        {"longest line", repeat('x', 65535) + "\n", repeat('x', 65535) + "\n"},
        {"longest CR LF line", repeat('x', 65534) + "\r\n", repeat('x', 65534) + "\n"},
        {"CR LF line over the limit", "ok\n" + repeat('x', 65535) + "\r\nmore\n",
         "ok\n" + cut + "more\n"},
        {"line over the limit", "ok\n" + repeat('x', 65536) + "\nmore\n", "ok\n" + cut + "more\n"},
        {"line far over the limit, then a CR LF line", "ok\n" + repeat('x', 300000) + "\nmore\r\n",
         "ok\n" + cut + "more\n"},
        {"two lines over the limit", repeat('x', 70000) + "\n" + repeat('x', 65536) + "\n",
         cut + cut},
        {"longest last line", "ok\n" + repeat('x', 65535), "ok\n" + repeat('x', 65535) + "\n"},
        {"last line over the limit", "ok\n" + repeat('x', 65536), "ok\n" + cut},
        {"many short lines", many, many},
        {"lines longer than one read", longLines, longLines},
    };
    addEchoScript();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string document = dir.write("output", c.output);
        MemoryReply reply;
        Result<void> err = run("create", "e1", "echo", document, "", reply);
        EXPECT_TRUE(err) << errorText(err);
        // The size is compared on its own and the content through EXPECT_TRUE, so a failure does
        // not print hundreds of kilobytes.
        EXPECT_EQ(reply.body.size(), c.expected.size());
        EXPECT_TRUE(reply.body == c.expected);
        // One flush per line, each right after its line; a cut line is flushed with its mark.
        std::size_t lines = 0;
        // Walks the expected text one line per flush. For "a\nb\n" the first line feed is at 1, so
        // the first flush must hold 2 bytes; the search goes on from 2, finds 3 and asks for 4.
        // With one flush too many after such output, find returns npos, adding 1 wraps it to 0,
        // and the size check fails.
        for (std::size_t i = 0; i < reply.flushes.size(); ++i) {
            lines = c.expected.find('\n', lines) + 1;
            if (c.expected.compare(lines, mark.size(), mark) == 0)
                lines += mark.size();
            ASSERT_EQ(reply.flushes[i].size(), lines) << "flush " << i;
        }
        // The loop visits just the flushes that happened, so this is what notices a missing one at
        // the end.
        EXPECT_EQ(lines, c.expected.size());
    }
}

TEST_F(ScriptTest, ReturnsTheExitOutcome) {
    struct Case {
        std::string body;
        std::string expectedOutput;
        std::optional<std::string> expectedError;
    };
    // Output written before a failure must still arrive, whatever the outcome. $$ is the process
    // id of the shell, so in the kill rows the script itself dies by the signal instead of
    // exiting.
    const Case cases[] = {
        {"exit 0\n", "", std::nullopt},
        {"echo one; echo two; echo three; exit 3\n", "one\ntwo\nthree\n", "exit status 3"},
        {"echo partial; exit 255\n", "partial\n", "exit status 255"},
        {"printf 'no line feed'; exit 1\n", "no line feed\n", "exit status 1"},
        {"echo before; kill -TERM $$\n", "before\n", "signal: terminated"},
        {"kill -KILL $$\n", "", "signal: killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        addScript("outcome", c.body);
        MemoryReply reply;
        // The document path is just handed on, so a file that does not exist is no failure as long
        // as the script does not open it.
        Result<void> err = run("update", "e1", "outcome", "/nonexistent", "", reply);
        EXPECT_EQ(reply.body, c.expectedOutput);
        if (c.expectedError)
            EXPECT_EQ(errorText(err), *c.expectedError);
        else
            EXPECT_TRUE(err) << errorText(err);
    }
}

// With SIGCHLD ignored the kernel reaps the script itself and its exit status is gone: the
// failed wait must fail the action with the system's reason, whatever the script did.
TEST_F(ScriptTest, AFailedWaitIsAFailureNeverASuccess) {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    // The disposition belongs to the whole process. If it could not be set, the wait below would
    // succeed as usual and the test would prove nothing.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    // Outcomes are collected here and checked once the old SIGCHLD disposition is back.
    std::vector<std::pair<std::string, std::string>> seen;
    // Both exit codes must end in the same error: the status is lost, so exit 0 may not be taken
    // for success.
    for (const char* body : {"echo out; exit 3\n", "echo out; exit 0\n"}) {
        addScript("reaped", body);
        MemoryReply reply;
        Result<void> err = run("update", "e1", "reaped", "/nonexistent", "", reply);
        seen.emplace_back(errorText(err), reply.body);
    }
    ::sigaction(SIGCHLD, &saved, nullptr);
    for (const auto& [error, output] : seen) {
        EXPECT_EQ(error, "wait " + entities() + "reaped: no child processes");
        EXPECT_EQ(output, "out\n");
    }
}

TEST_F(ScriptTest, DescribesDeathBySignal) {
    // The numbers are those of Linux on x86 and Arm. 17 to 23 and 28 have no row: by default these
    // signals are ignored, or stop or continue a process, so the script would not die of them. 34
    // and 64 are real-time signals, which have no name of their own and are reported by number.
    const std::pair<int, const char*> cases[] = {
        {1, "hangup"},
        {2, "interrupt"},
        {3, "quit"},
        {4, "illegal instruction"},
        {5, "trace/breakpoint trap"},
        {6, "aborted"},
        {7, "bus error"},
        {8, "floating point exception"},
        {9, "killed"},
        {10, "user defined signal 1"},
        {11, "segmentation fault"},
        {12, "user defined signal 2"},
        {13, "broken pipe"},
        {14, "alarm clock"},
        {15, "terminated"},
        {16, "stack fault"},
        {24, "CPU time limit exceeded"},
        {25, "file size limit exceeded"},
        {26, "virtual timer expired"},
        {27, "profiling timer expired"},
        {29, "I/O possible"},
        {30, "power failure"},
        {31, "bad system call"},
        {34, "signal 34"},
        {64, "signal 64"},
    };
    for (const auto& [sig, description] : cases) {
        SCOPED_TRACE(sig);
        // No core file, so that the outcome does not depend on the machine's core settings.
        addScript("die", "ulimit -c 0\nkill -" + std::to_string(sig) + " $$\nexit 0\n");
        MemoryReply reply;
        Result<void> err = run("update", "e1", "die", "/nonexistent", "", reply);
        EXPECT_EQ(errorText(err), std::string("signal: ") + description);
    }
}

TEST_F(ScriptTest, ReportsADumpedCore) {
    // rfind with position 0 can match only at the start, so this asks whether the pattern begins
    // with "|", which tells the kernel to pipe cores to a program.
    if (readFile("/proc/sys/kernel/core_pattern").rfind('|', 0) == 0)
        GTEST_SKIP() << "cores go to a helper program here; whether one is dumped is not ours";
    // The core lands in the script's working directory, the temporary one.
    pwd = dir.path();
    // The two exit codes keep the causes apart: 99 means the core limit could not be raised and
    // leads to a skip, while 98 means the directory could not be entered and fails the test.
    addScript("dump", "cd \"$MORL_PWD\" || exit 98\nulimit -c unlimited || exit 99\n"
                      "kill -SEGV $$\n");
    MemoryReply reply;
    Result<void> err = run("update", "e1", "dump", "/nonexistent", "", reply);
    if (errorText(err) == "exit status 99")
        GTEST_SKIP() << "core files are not allowed here";
    EXPECT_EQ(errorText(err), "signal: segmentation fault (core dumped)");
}

TEST_F(ScriptTest, GivesTheScriptExactlyItsArgumentsAndEnvironment) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("MORL_LEAK", "from the daemon", 1);
    struct Case {
        std::string pwd;
        std::string newdata;
        std::string olddata;
        std::uint64_t triggeredAfter = 0;
        bool noDiff = false;
        std::string tail; // what a triggered update and a check without diffs are told
    };
    // Every entry in the environ file ends with a NUL. It is added as a char because a literal
    // converted to std::string would end there. A 0 for triggeredAfter and a false noDiff reach
    // the script as empty values, with the variables still present.
    const Case cases[] = {
        {"/srv/project", "/tmp/morl123", "/tmp/morl456", 0, false,
         std::string("MORL_TRIGGERED_AFTER=") + '\0' + "MORL_NO_DIFF=" + '\0'},
        // empty values are still passed
        {"", "/tmp/morl1", "", 0, false,
         std::string("MORL_TRIGGERED_AFTER=") + '\0' + "MORL_NO_DIFF=" + '\0'},
        {"/srv/p", "/tmp/morl2", "", 12345, true,
         std::string("MORL_TRIGGERED_AFTER=12345") + '\0' + "MORL_NO_DIFF=1" + '\0'},
    };
    started = 18446744073709551615u; // the whole range of the clock's microseconds
    // $$ is the shell's process id, so this prints the environment the shell was started with, not
    // the one it passes on to cat. PATH, HOME and MORL_LEAK from above must therefore be absent.
    // The last line shows the script's path and arguments.
    addScript("sub/env", "/bin/cat /proc/$$/environ\necho\nprintf '%s|%s|%s|%s\\n' \"$0\" \"$1\" "
                         "\"$2\" \"$#\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pwd);
        pwd = c.pwd;
        MemoryReply reply;
        ScriptContext context{entities(), pwd, started, c.triggeredAfter, c.noDiff};
        Result<void> err =
            runScript(context, "compare", "an id", "sub/env", c.newdata, c.olddata, reply);
        EXPECT_TRUE(err) << errorText(err);
        std::string environment = "MORL_PWD=" + c.pwd + '\0' + "MORL_DOCUMENT=" + c.newdata + '\0' +
                                  "MORL_OLD_DOCUMENT=" + c.olddata + '\0' +
                                  "MORL_JOB_STARTED=18446744073709551615" + '\0' + c.tail;
        // The id with a space stays one argument. The count is 2, action and id; the kind appears
        // only within the path.
        EXPECT_EQ(reply.body, environment + "\n" + entities() + "sub/env|compare|an id|2\n");
    }
    ::unsetenv("MORL_LEAK");
}

TEST_F(ScriptTest, ScriptSeesOnlyNullInputAndOnePipeForOutputAndError) {
    // Descriptors of the daemon that are not close-on-exec must not reach the script either.
    Fd inheritable(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inheritable.valid());
    // A high number as well, so that closing just the lowest descriptors in the child would not be
    // enough.
    Fd highInheritable(::dup2(inheritable.get(), 200));
    ASSERT_EQ(highInheritable.get(), 200);
    // The daemon's own standard input holds a line the script must not see.
    int daemonInput[2];
    // Close-on-exec keeps both pipe ends out of the script. dup2 below does not copy that flag, so
    // descriptor 0 would carry the line into the script unless the run replaces it.
    ASSERT_EQ(::pipe2(daemonInput, O_CLOEXEC), 0);
    Fd inputRead(daemonInput[0]);
    Fd inputWrite(daemonInput[1]);
    ASSERT_EQ(::write(inputWrite.get(), "from the daemon\n", 16), 16);
    // The copy gets a number of at least 3, leaving the standard descriptors alone. It is invalid
    // if the test was started without standard input, and then descriptor 0 is closed again
    // afterwards.
    Fd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_EQ(::dup2(inputRead.get(), STDIN_FILENO), STDIN_FILENO);
    addScript("fds", "/bin/ls /proc/self/fd\n"
                     "/bin/readlink /proc/self/fd/0 /proc/self/fd/1 /proc/self/fd/2\n"
                     "if read line; then echo \"read $line\"; else echo eof; fi\n");
    MemoryReply reply;
    Result<void> err = run("create", "e1", "fds", "/nonexistent", "", reply);
    if (savedInput.valid())
        ::dup2(savedInput.get(), STDIN_FILENO);
    else
        ::close(STDIN_FILENO);
    EXPECT_TRUE(err) << errorText(err);

    // ls itself lists with descriptor 3.
    std::string listing = "0\n1\n2\n3\n/dev/null\n";
    // Must hold before the code goes on: substr throws when its start lies beyond the end of a
    // shorter body.
    ASSERT_EQ(reply.body.substr(0, listing.size()), listing);
    std::string rest = reply.body.substr(listing.size());
    std::size_t firstEnd = rest.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    std::string output = rest.substr(0, firstEnd);
    EXPECT_EQ(output.rfind("pipe:[", 0), 0u) << output;
    // Equal link texts mean that output and error are the same pipe, not merely two pipes. "eof"
    // shows that read found nothing on standard input.
    EXPECT_EQ(rest.substr(firstEnd + 1), output + "\neof\n");
}

TEST_F(ScriptTest, StartsTheScriptWithDefaultSignalsAndAnEmptyMask) {
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    // A blocked set and ignored signals survive fork and exec. A child that reset nothing would
    // start the script with SIGUSR1 and SIGTERM blocked and SIGINT and SIGUSR2 ignored.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousInt {};
    struct sigaction previousUsr2 {};
    ::sigaction(SIGINT, &ignore, &previousInt);
    ::sigaction(SIGUSR2, &ignore, &previousUsr2);

    // The kernel prints these sets as hexadecimal masks in which signal n is bit n - 1. Were
    // SIGUSR1 (10) and SIGTERM (15) still blocked, SigBlk would end in 4200 instead of being all
    // zeros.
    addScript("signals", "/bin/grep -E '^Sig(Blk|Ign):' /proc/self/status\n");
    MemoryReply reply;
    Result<void> err = run("create", "e1", "signals", "/nonexistent", "", reply);

    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGUSR2, &previousUsr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_TRUE(err) << errorText(err);
    EXPECT_EQ(reply.body, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ScriptTest, InterleavesStandardErrorInOrderWritten) {
    // The order can be kept because both streams share one pipe; with a pipe for each, the reader
    // could not tell which line came first.
    addScript("mixed", "echo out1; echo err1 >&2; echo out2; echo err2 1>&2; echo out3\n");
    MemoryReply reply;
    Result<void> err = run("create", "e1", "mixed", "/nonexistent", "", reply);
    EXPECT_TRUE(err) << errorText(err);
    EXPECT_EQ(reply.body, "out1\nerr1\nout2\nerr2\nout3\n");
}

// A reply that signals its first flush by creating a file the script waits for.
class SignallingReply : public MemoryReply {
public:
    explicit SignallingReply(std::string signalFile) : signalFile_(std::move(signalFile)) {}
    void flush() override {
        // Comes first so that the flush is already counted when the size is compared with 1. The
        // file stays empty, as its existence is the signal.
        MemoryReply::flush();
        if (flushes.size() == 1)
            Fd(::open(signalFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }

private:
    std::string signalFile_;
};

TEST_F(ScriptTest, FlushesEachLineWhileTheScriptStillRuns) {
    // Handed over as the old document, which is how the script learns the path to wait for. It
    // gives up after 500 rounds of 0.01 seconds, about 5 seconds, and prints "not seen" instead.
    std::string signalFile = dir / "first-line-flushed";
    // The script only goes on once the first line has reached the client; if output were
    // collected first, it would give up after a few seconds and say so.
    addScript("live",
              "echo first\n"
              "i=0\n"
              "while [ ! -e \"$MORL_OLD_DOCUMENT\" ] && [ $i -lt 500 ]; do\n"
              "    /bin/sleep 0.01; i=$((i + 1))\n"
              "done\n"
              "if [ -e \"$MORL_OLD_DOCUMENT\" ]; then echo seen; else echo 'not seen'; fi\n");
    SignallingReply reply(signalFile);
    Result<void> err = run("create", "e1", "live", "/nonexistent", signalFile, reply);
    EXPECT_TRUE(err) << errorText(err);
    EXPECT_EQ(reply.flushes, (std::vector<std::string>{"first\n", "first\nseen\n"}));
}

TEST_F(ScriptTest, WaitsForABackgroundChildHoldingTheOutput) {
    // The script exits at once, but its background child still has the pipe open. Reading has to
    // go on to the end of the output; stopping when the script exits would lose "late".
    addScript("background", "(/bin/sleep 0.5; echo late) &\necho early\nexit 0\n");
    MemoryReply reply;
    Result<void> err = run("create", "e1", "background", "/nonexistent", "", reply);
    EXPECT_TRUE(err) << errorText(err);
    EXPECT_EQ(reply.body, "early\nlate\n");
}

// A reply that keeps the body but not a copy of it at each flush, for output of many megabytes.
class BodyReply : public MemoryReply {
public:
    // Does not call the base. This test makes about 2,050 flushes of a body growing to 2 MB, so
    // keeping a copy at each would take around 2 GB.
    void flush() override { committed = true; }
};

TEST_F(ScriptTest, CutsAnOverlongLineAndStreamsEverythingAfterIt) {
    // 2 MB after the over-long line: far more than a pipe holds, every line of it passed on.
    std::string output = "kept\n" + repeat('x', 70000) + "\n";
    std::string filler = repeat('y', 1023) + "\n";
    for (int i = 0; i < 2 * 1024; ++i)
        output += filler;
    std::string document = dir.write("big", output);
    std::string catStatus = dir / "cat-status";
    // If reading stopped at the cut line, cat would block on the full pipe until timeout ended it
    // with a status other than 0. The old document path serves as the place to leave that status,
    // which must be 0. The final exit 7 shows that the script ran to its end and its outcome was
    // still reported.
    addScript("big", "/usr/bin/timeout 20 /bin/cat \"$MORL_DOCUMENT\"\n"
                     "echo $? > \"$MORL_OLD_DOCUMENT\"\n"
                     "exit 7\n");
    BodyReply reply;
    Result<void> err = run("create", "e1", "big", document, catStatus, reply);
    EXPECT_EQ(errorText(err), "exit status 7");
    std::string expected = "kept\n" + repeat('x', 65535) + "\n[morl] Line cut at 65535 bytes\n";
    for (int i = 0; i < 2 * 1024; ++i)
        expected += filler;
    EXPECT_EQ(reply.body.size(), expected.size());
    EXPECT_TRUE(reply.body == expected);
    EXPECT_EQ(readFile(catStatus), "0\n");
}

TEST_F(ScriptTest, ReportsAFailedStartWithTheSystemsReason) {
    addScript("not-executable", "echo never\n", 0644);
    dir.write("entities/no-interpreter", "echo never\n", 0755);
    dir.write("entities/plain-file", "", 0644);
    struct Case {
        std::string kind;
        std::string reason;
    };
    // The reasons are those of the failed exec: a file without execute permission and a directory
    // are both denied, while an executable file without an interpreter line has no format the
    // kernel knows. A shell would run that last one itself; here it has to be an error.
    const Case cases[] = {
        {"missing", "no such file or directory"},
        {"missing-dir/script", "no such file or directory"},
        {"not-executable", "permission denied"},
        {"no-interpreter", "exec format error"},
        {"", "permission denied"}, // the entities directory itself
        {"plain-file/script", "not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MemoryReply reply;
        Result<void> err = run("create", "e1", c.kind, "/nonexistent", "", reply);
        EXPECT_EQ(errorText(err), "fork/exec " + entities() + c.kind + ": " + c.reason);
        EXPECT_EQ(reply.body, "");
        EXPECT_TRUE(reply.flushes.empty());
    }
}

TEST_F(ScriptTest, KindIsAppendedToTheEntitiesDirectoryAsItIs) {
    addScript("plain", "echo plain\n");
    addScript("group/member", "echo member\n");
    addScript("..dots", "echo dots\n");
    addScript("dots..", "echo trailing dots\n");
    // Dots are ordinary characters in a name, so "..dots" and "dots.." are accepted; what counts
    // is a whole component equal to "..". Doubled slashes mean the same as one to the system.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain\n"},
        {"/plain", "plain\n"}, // a leading "/" stays inside the
                               // entities directory
        {"group/member", "member\n"},
        {"group//member", "member\n"},
        {"..dots", "dots\n"},
        {"dots..", "trailing dots\n"},
    };
    for (const auto& [kind, output] : cases) {
        SCOPED_TRACE(kind);
        MemoryReply reply;
        Result<void> err = run("create", "e1", kind, "/nonexistent", "", reply);
        EXPECT_TRUE(err) << errorText(err);
        EXPECT_EQ(reply.body, output);
    }
}

TEST_F(ScriptTest, RefusesAKindThatLeavesTheEntitiesDirectory) {
    // Scripts that a ".." component would reach.
    std::string outside = dir / "outside-ran";
    // Lies beside the entities directory, where "../escape" and "group/../../escape" lead.
    // "group/../escape" would stay inside and is refused all the same, so a ".." component is
    // enough, wherever the path ends up.
    dir.write("escape", "#!/bin/sh\necho ran > '" + outside + "'\n", 0755);
    addScript("group/escape", "echo ran > '" + outside + "'\n");
    for (const char* kind :
         {"../escape", "group/../../escape", "..", "group/..", "/../escape", "group/../escape"}) {
        SCOPED_TRACE(kind);
        MemoryReply reply;
        Result<void> err = run("create", "e1", kind, "/nonexistent", "", reply);
        // Stops here on success, since the next line reads the error. The message has to name the
        // kind, but its exact wording is left open.
        ASSERT_FALSE(err);
        EXPECT_NE(err.error().text.find(kind), std::string::npos) << err.error().text;
        // The refusal comes before the reply is touched at all, so not even the content type is
        // set.
        EXPECT_TRUE(reply.headers.empty());
        EXPECT_EQ(reply.body, "");
        EXPECT_FALSE(fileExists(outside));
    }
}

TEST_F(ScriptTest, RefusesNulBytesWithoutStartingAnything) {
    using namespace std::string_literals;
    std::string marker = addMarkerScript("mark");
    struct Case {
        // The defaults make up a valid call of the marker script, and each row spoils one field.
        // The s suffix keeps the bytes from the NUL on; a plain literal would be cut there.
        std::string field;
        std::string action = "create";
        std::string id = "e1";
        std::string kind = "mark";
        std::string newdata = "/tmp/doc";
        std::string olddata = "";
        std::string pwd = "";
        std::string expected;
    };
    // The message depends on where the NUL sits: in the path or an argument it is an invalid
    // argument to the start, in a value meant for the environment it is an environment error.
    std::string invalidStart = "fork/exec " + entities() + "mark: invalid argument";
    const std::string envError = "exec: environment variable contains NUL";
    Case cases[] = {
        {.field = "action", .action = "cre\0ate"s, .expected = invalidStart},
        {.field = "id", .id = "e\0"s, .expected = invalidStart},
        // Cut at the NUL, the path would name the marker script.
        {.field = "kind",
         .kind = "mark\0other"s,
         .expected = "fork/exec " + entities() + "mark\0other: invalid argument"s},
        {.field = "new document", .newdata = "/tmp/doc\0x"s, .expected = envError},
        {.field = "old document", .olddata = "\0"s, .expected = envError},
        {.field = "working directory", .pwd = "/srv\0"s, .expected = envError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        pwd = c.pwd;
        MemoryReply reply;
        Result<void> err = run(c.action, c.id, c.kind, c.newdata, c.olddata, reply);
        EXPECT_EQ(errorText(err), c.expected);
        EXPECT_EQ(reply.body, "");
        EXPECT_FALSE(fileExists(marker));
    }
}

TEST_F(ScriptTest, RefusesAReplyThatCannotStream) {
    std::string marker = addMarkerScript("mark");
    MemoryReply reply(/*streaming=*/false);
    Result<void> err = run("create", "e1", "mark", "/nonexistent", "", reply);
    // Unlike the other errors this text ends with a line feed. The content type has already been
    // set by then, but the script must not have been started.
    EXPECT_EQ(errorText(err), "Streaming is not supported\n");
    EXPECT_EQ(reply.headers["Content-Type"], "text/plain");
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(fileExists(marker));
}

TEST_F(ScriptTest, LabelsTheReplyAsPlainTextAndLogsTheAction) {
    addScript("k", "echo hi\n");
    MemoryReply reply;
    // Set beforehand to show that the run replaces an existing type and does not just fill in a
    // missing one.
    reply.setHeader("Content-Type", "text/html");
    ::testing::internal::CaptureStderr();
    Result<void> err = run("delete", "the-id", "k", "/tmp/morl42", "/tmp/morl43", reply);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err) << errorText(err);
    EXPECT_EQ(reply.headers["Content-Type"], "text/plain");
    // The searched texts begin with a space and end with a line feed: what stands before them on
    // the line is left open, but nothing may follow. The second line names the new document, not
    // the old one.
    std::size_t running = log.find(" Running delete action on the-id entity of k kind\n");
    std::size_t sourcing = log.find(" Sourcing configuration from /tmp/morl42 file\n");
    EXPECT_NE(running, std::string::npos) << log;
    EXPECT_NE(sourcing, std::string::npos) << log;
    EXPECT_LT(running, sourcing);
    // Nothing else is logged, not even a failure.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

} // namespace
} // namespace morl
