/*
 * Drives a real Server over a private directory and checks its replies, the job state it leaves,
 * its log lines and the files on disk. Many tests hand a ready Document and its body to
 * dispatchDocument; the intake tests start one step earlier, at defaultRoute, where the method and
 * the YAML are checked, and one test sends raw HTTP through a socket pair. Begin, data chunks, end
 * and abort all act on the fixture's one job_, so their order within a test matters. Three tables
 * cover state transitions, clients that left while their request waited, and refused input. The
 * locking tests hold job_.lock themselves to force the order of events between two threads.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "daemon/http.h"
#include "daemon/job.h"
#include "daemon/server.h"
#include "daemon/status.h"
#include "model/control.h"
#include "state/paths.h"
#include "state/state.h"
#include "support/case_name.h"
#include "support/lock_wait.h"
#include "support/memory_reply.h"
#include "support/temp_dir.h"

namespace morl {
namespace {

using testing::MemoryReply;

// These strings must be defined before the tables below: the tables are filled at program start,
// and objects in one source file are initialised from top to bottom, so a table placed above them
// would read strings that do not exist yet.
const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";
const std::string abortKind = "morl.internal/abort";

// Compares six fields by hand. A field added to JobState has to be added here too, or the tables
// will not notice a change in it.
bool sameState(const JobState& a, const JobState& b) {
    return a.currentProjectID == b.currentProjectID && a.currentProjectPWD == b.currentProjectPWD &&
           a.stateFilePrefix == b.stateFilePrefix && a.transmitting == b.transmitting &&
           a.buffer == b.buffer && a.source == b.source;
}

// The job state as one readable line, for failure messages.
std::string describe(const JobState& s) {
    return "id=" + s.currentProjectID + " pwd=" + s.currentProjectPWD +
           " prefix=" + s.stateFilePrefix + " transmitting=" + (s.transmitting ? "1" : "0") +
           " buffer=[" + s.buffer + "]";
}

// Builds the decoded form of a request directly, without YAML. The body travels separately, so a
// test can pair a document with any body text, even one that says something else.
Document document(std::string kind, std::string id, std::string pwd = "") {
    Document doc;
    doc.Kind = std::move(kind);
    doc.ID = std::move(id);
    doc.Annotations.Pwd = std::move(pwd);
    return doc;
}

// A job of its own with a private state directory, machine id and temporary directory, so that
// end documents run real (empty) runs.
class JobProtocol : public ::testing::Test {
protected:
    // Creates just the entities directory, where tests put their scripts. The state directory is
    // left out on purpose of no test step: a run that saves its state has to bring it into being.
    void SetUp() override { std::filesystem::create_directories(dir_ / "entities"); }

    // Static because it is called while server_ is still being constructed; the source test calls
    // it again to read the saved files through the same paths.
    static Paths pathsIn(const testing::TempDir& dir) {
        Paths p;
        p.socketPath = dir / "morl.sock";
        p.entitiesDir = dir / "entities/";
        p.stateDir = dir / "state/";
        p.machineIDFile = dir / "machine-id";
        return p;
    }

    // Skips defaultRoute, so neither the method check nor YAML decoding takes part. The reply
    // object is new for each call and its body holds the answer to this request alone.
    MemoryReply post(const Document& doc, const std::string& body = "") {
        MemoryReply res;
        server_.dispatchDocument(doc, body, res);
        return res;
    }

    // The order of these members matters: they are constructed from top to bottom and destroyed in
    // reverse. server_ is built from the other three, so it has to stay last.
    testing::TempDir dir_;
    Job job_;
    JobStatus status_;
    Server server_{pathsIn(dir_), dir_.path(), job_, status_};
};

// The two observable states; "idle" keeps the fields of an earlier job, as the daemon does.
JobState idleState() {
    // What makes this state idle is the empty currentProjectID. The old directory, prefix and
    // buffer are there so that a refused request that touches them is caught.
    JobState s;
    s.currentProjectPWD = "/old";
    s.stateFilePrefix = "old";
    s.buffer = "# kept from the last job\n";
    return s;
}

// A job open for X that has already stored one chunk; the chunk shows whether a later request
// appends to the buffer, clears it or leaves it alone.
JobState collectingState() {
    JobState s;
    s.currentProjectID = "X";
    s.currentProjectPWD = "/work/x";
    s.stateFilePrefix = "X";
    s.transmitting = true;
    s.buffer = "# chunk of X\n";
    return s;
}

// One transition: the state planted beforehand, the request, and the reply and state expected from
// it. For a refusal, before and after are the same state.
struct Row {
    const char* name;
    JobState before;
    Document request;
    const char* body;
    int status;
    // The whole reply, or, for a run, nullopt: then the reply ends with the verdict.
    std::optional<std::string> reply;
    // Compared just when reply is nullopt; rows with a whole reply leave it empty.
    std::string verdict;
    JobState after;
};

// GoogleTest finds this overload through the type's namespace and prints the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const Row& c, std::ostream* os) {
    *os << c.name;
}

// Works on its own copy, so the base state is untouched. The change is a plain function pointer,
// which means that the lambdas passed in cannot capture anything.
JobState with(JobState s, void (*change)(JobState&)) {
    change(s);
    return s;
}

// The braced JobState values are positional: id, directory, prefix, transmitting, buffer, source.
// Reordering the fields of JobState would silently change what these rows expect. An end is
// matched by comparing ids, which is why an end without an id is accepted when idle: its empty id
// equals the empty current one, and the kept buffer is run again.
const Row rows[] = {
    {"IdleBeginAccepted", idleState(), document(beginKind, "P", "/srv/p"), "", 200,
     "Provisioning started for P\n", "", JobState{"P", "/srv/p", "P", true, "", ""}},
    {"IdleBeginWithoutPwdClearsIt", idleState(), document(beginKind, "P"), "", 200,
     "Provisioning started for P\n", "", JobState{"P", "", "P", true, "", ""}},
    {"IdleBeginWithoutIdRefused", idleState(), document(beginKind, ""), "", 409,
     "Another provisioning job is active: \n", "", idleState()},
    {"IdleDataRefused", idleState(), document("file", "f"), "kind: file\nid: f\n", 409,
     "No active provisioning jobs, sending data impossible\n", "", idleState()},
    {"IdleEndWithIdRefused", idleState(), document(endKind, "X"), "", 409,
     "Another provisioning job is active: \n", "", idleState()},
    {"IdleEndWithoutIdRunsOverKeptBuffer", idleState(), document(endKind, ""), "", 200,
     std::nullopt, "[morl] Provisioning succeeded for \n", idleState()},
    {"CollectingBeginSameIdRefused", collectingState(), document(beginKind, "X"), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    {"CollectingBeginOtherIdRefused", collectingState(), document(beginKind, "Y", "/y"), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    {"CollectingDataAppended", collectingState(), document("file", "f"), "id: f", 200,
     "Data accepted\n", "", with(collectingState(), [](JobState& s) { s.buffer += "id: f\n"; })},
    {"CollectingEndSameIdRuns", collectingState(), document(endKind, "X"), "", 200, std::nullopt,
     "[morl] Provisioning succeeded for X\n",
     with(collectingState(),
          [](JobState& s) {
              // A finished run clears the id and the transmitting flag and nothing else;
              // directory, prefix and buffer stay as they were until the next begin.
              s.currentProjectID.clear();
              s.transmitting = false;
          })},
    {"CollectingEndOtherIdRefused", collectingState(), document(endKind, "Y"), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    {"CollectingEndWithoutIdRefused", collectingState(), document(endKind, ""), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    // Kinds are exact bytes: a case variant or a padded control kind is a data chunk.
    {"CaseVariantOfBeginIsData", collectingState(), document("MORL.internal/begin", "Z"),
     "kind: MORL.internal/begin\nid: Z\n", 200, "Data accepted\n", "",
     with(collectingState(),
          [](JobState& s) { s.buffer += "kind: MORL.internal/begin\nid: Z\n\n"; })},
    {"MissingKindIsData", collectingState(), document("", ""), "a: 1\n", 200, "Data accepted\n", "",
     with(collectingState(), [](JobState& s) { s.buffer += "a: 1\n\n"; })},
    // An abort of the active job leaves everything as just after start-up.
    {"IdleAbortRefused", idleState(), document(abortKind, "old"), "", 409,
     "No active provisioning jobs\n", "", idleState()},
    {"IdleAbortWithoutIdRefused", idleState(), document(abortKind, ""), "", 409,
     "No active provisioning jobs\n", "", idleState()},
    {"CollectingAbortSameIdClears", collectingState(), document(abortKind, "X"), "", 200,
     "Provisioning aborted for X\n", "", JobState{}},
    {"CollectingAbortOtherIdRefused", collectingState(), document(abortKind, "Y"), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    {"CollectingAbortWithoutIdRefused", collectingState(), document(abortKind, ""), "", 409,
     "Another provisioning job is active: X\n", "", collectingState()},
    {"AfterCutShortRunAbortClears",
     with(collectingState(), [](JobState& s) { s.transmitting = false; }), document(abortKind, "X"),
     "", 200, "Provisioning aborted for X\n", "", JobState{}},
    // After a run cut short: chunks are acknowledged but not stored, begins are refused.
    {"AfterCutShortRunDataNotStored",
     with(collectingState(), [](JobState& s) { s.transmitting = false; }), document("file", "f"),
     "id: f\n", 200, "Data accepted\n", "",
     with(collectingState(), [](JobState& s) { s.transmitting = false; })},
};

// GoogleTest builds a new fixture for each row, so every row gets its own directory, Job and
// Server and the rows cannot influence one another.
class StateTable : public JobProtocol, public ::testing::WithParamInterface<Row> {};

// Plants the row's state straight into job_ instead of reaching it through earlier requests, so a
// failing row points at a single transition.
TEST_P(StateTable, ReplyAndNextState) {
    const Row& row = GetParam();
    job_.state = row.before;
    MemoryReply res = post(row.request, row.body);
    EXPECT_EQ(res.status, row.status);
    if (row.reply) {
        EXPECT_EQ(res.body, *row.reply);
        EXPECT_TRUE(res.flushes.empty()) << "a short reply is left to the server to send";
        EXPECT_TRUE(res.headers.empty());
    } else {
        // Guards the subtraction below. The verdict for X is 36 bytes long; with a body of 10
        // bytes, 10 - 36 would wrap to a huge unsigned offset and substr would throw instead of
        // reporting a clear failure.
        ASSERT_GE(res.body.size(), row.verdict.size());
        EXPECT_EQ(res.body.substr(res.body.size() - row.verdict.size()), row.verdict) << res.body;
        // Has to stop the test here, because back() on an empty container is undefined.
        ASSERT_FALSE(res.flushes.empty());
        // The last recorded flush must equal the complete body, so nothing may be written after it
        // and left unsent.
        EXPECT_EQ(res.flushes.back(), res.body) << "the verdict is flushed last";
    }
    EXPECT_TRUE(sameState(job_.state, row.after))
        << "got " << describe(job_.state) << "\nwant " << describe(row.after);
}

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, which the name of a new row must respect. The leading :: selects GoogleTest, as
// plain testing means the project's own helper namespace here.
INSTANTIATE_TEST_SUITE_P(JobProtocol, StateTable, ::testing::ValuesIn(rows), testing::CaseName{});

// Walks one job through begin, two chunks and end, then begins another. The chunks are YAML
// comments, so the run has text to parse but no entity to apply and succeeds without any script.
TEST_F(JobProtocol, WholeJobCollectsChunksWithLineEndsAndSavesState) {
    EXPECT_EQ(post(document(beginKind, "proj", "/w")).body, "Provisioning started for proj\n");
    // One chunk without a final line end, one with: each gets exactly one more.
    EXPECT_EQ(post(document("", ""), "# one").body, "Data accepted\n");
    EXPECT_EQ(post(document("", ""), "# two\n").body, "Data accepted\n");
    EXPECT_EQ(job_.state.buffer, "# one\n# two\n\n");

    MemoryReply end = post(document(endKind, "proj"));
    EXPECT_EQ(end.status, 200);
    EXPECT_TRUE(end.body.ends_with("[morl] Provisioning succeeded for proj\n")) << end.body;
    EXPECT_TRUE(job_.state.currentProjectID.empty());
    EXPECT_EQ(job_.state.buffer, "# one\n# two\n\n") << "kept until the next begin";
    // The file is named after the state prefix, which the begin set to its id, proj.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "state/default/proj.yaml"));

    // The next begin is accepted and starts from an empty buffer.
    EXPECT_EQ(post(document(beginKind, "next")).status, 200);
    // The buffer is emptied by the begin, not by the end before it.
    EXPECT_EQ(job_.state.buffer, "");
}

// A failed run is still answered with 200, so a client has to read the verdict in the body to
// learn the outcome. The job is closed as after a success, otherwise the last begin would get 409.
TEST_F(JobProtocol, FailedRunGivesFailureVerdictWithStatus200AndClosesJob) {
    post(document(beginKind, "proj"));
    // Two chunks without document markers run together into one document with two kinds.
    post(document("a", "1"), "kind: a\nid: \"1\"");
    // With one line end added per chunk the buffer reads kind: a, id: "1", kind: b, id: "2" on
    // consecutive lines. Without a --- between them this is one mapping with repeated keys, and
    // the run fails.
    post(document("b", "2"), "kind: b\nid: \"2\"");
    MemoryReply end = post(document(endKind, "proj"));
    EXPECT_EQ(end.status, 200);
    // Searches for the start of the verdict because the error text follows it; a success verdict
    // can be compared at the very end of the body.
    EXPECT_NE(end.body.find("[morl] Provisioning failed: "), std::string::npos) << end.body;
    EXPECT_TRUE(end.body.ends_with("\n"));
    EXPECT_TRUE(job_.state.currentProjectID.empty());
    EXPECT_EQ(post(document(beginKind, "again")).status, 200);
}

TEST_F(JobProtocol, ReplyThatCannotFlushIsLoggedAndNotFlushed) {
    post(document(beginKind, "proj"));
    // This reply reports that it cannot flush. The run must go on regardless: the body still ends
    // with the verdict and the job is closed.
    MemoryReply res(false);
    ::testing::internal::CaptureStderr();
    server_.dispatchDocument(document(endKind, "proj"), "", res);
    std::string log = ::testing::internal::GetCapturedStderr();
    // Log searches in these tests start with a space because each message comes after a prefix;
    // the space ties the match to the start of the message.
    EXPECT_NE(log.find(" Streaming is not supported\n"), std::string::npos) << log;
    EXPECT_TRUE(res.flushes.empty());
    EXPECT_TRUE(res.body.ends_with("[morl] Provisioning succeeded for proj\n")) << res.body;
    EXPECT_TRUE(job_.state.currentProjectID.empty());
}

// Proves that the chunks are gone by running whatever is left after the abort. The end without an
// id is accepted because the abort emptied the current id.
TEST_F(JobProtocol, AbortedJobIsNeverRunAndIsLogged) {
    post(document(beginKind, "proj", "/w"));
    post(document("file", "a"), "kind: file\nid: a\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(post(document(abortKind, "proj")).body, "Provisioning aborted for proj\n");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.ends_with(" Provisioning aborted for proj\n")) << log;

    // An end without an id runs the emptied buffer against the emptied prefix: no entity of the
    // abandoned job is created (there is no script for "file", so trying would fail the run),
    // and its project's state file is never written.
    MemoryReply end = post(document(endKind, ""));
    // Comparing the whole body, not just its end, also shows that the run printed nothing before
    // its verdict.
    EXPECT_EQ(end.body, "[morl] Provisioning succeeded for \n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state/default/proj.yaml"));
    EXPECT_EQ(post(document(beginKind, "next")).body, "Provisioning started for next\n");
}

// The run works for the job it ends: its scripts get the begin's working directory, and their
// documents lie in the server's temporary directory, whatever TMPDIR the process has.
TEST_F(JobProtocol, RunGetsTheJobsDirectoryAndTheServersTemporaryDirectory) {
    dir_.write("entities/where", "#!/bin/sh\necho \"$MORL_PWD ${MORL_DOCUMENT%/*}\"\n", 0755);
    post(document(beginKind, "proj", "/srv/proj"));
    post(document("where", "w"), "kind: where\nid: w\n");
    MemoryReply end = post(document(endKind, "proj"));
    // The script's output comes first and the verdict after it. The test does not create
    // /srv/proj; it just checks that the path reaches the script.
    EXPECT_EQ(end.body, "/srv/proj " + dir_.path() + "\n[morl] Provisioning succeeded for proj\n");
}

TEST_F(JobProtocol, BeginFieldsOtherThanIdAndPwdHaveNoEffect) {
    Document begin = document(beginKind, "proj", "/w");
    begin.Annotations.Triggers = std::vector<std::string>{"a"};
    begin.Annotations.Blocks = std::vector<std::string>{"b"};
    post(begin);
    // Fields in order: id, directory, prefix, transmitting, buffer, source. The prefix is taken
    // from the id, and the triggers and blocks leave no trace.
    EXPECT_TRUE(sameState(job_.state, JobState{"proj", "/w", "proj", true, "", ""}))
        << describe(job_.state);
}

// A client that sends a whole job and then reads nothing (a paused pager) while its script
// prints far more than the socket holds: the reply is given up after the stalled limit, the
// run goes on to its end and saves its state, and the daemon is free for the next job.
TEST_F(JobProtocol, ClientThatStopsReadingIsGivenUpAndTheRunCompletes) {
    // Each line is 35 bytes with its line end, so 200000 of them make about 7 MB, far beyond what
    // a socket buffers. The file finished is written after that output, so its existence proves
    // that the script was not cut off.
    dir_.write("entities/chatty",
               "#!/bin/sh\n/usr/bin/yes 'a line of output that nobody reads' | "
               "/usr/bin/head -n 200000\necho done > " +
                   dir_ / "finished" + "\n",
               0755);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Stays open until the test returns, so that the server meets a client that is silent but
    // still connected, not one that has closed.
    Fd client(ends[0]);
    ::testing::internal::CaptureStderr();
    // The descriptor is copied into the thread, which wraps it in its own Fd; the test must not
    // close ends[1] as well. The 200 ms limit keeps the test short, and the log message checked
    // below repeats it.
    std::thread connection([&, fd = ends[1]] {
        http::serveConnection(
            Fd(fd), [&](Reply& res, Request& req) { server_.defaultRoute(res, req); },
            std::chrono::milliseconds(200));
    });
    // Frames a body as one HTTP request. Content-Length has to be exact, because the three
    // requests follow each other on one connection and the server finds the next one by it.
    auto raw = [](const std::string& body) {
        return "POST / HTTP/1.1\r\nHost: morl\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    std::string job = raw("kind: morl.internal/begin\nid: p\n") + raw("kind: chatty\nid: c\n") +
                      raw("kind: morl.internal/end\nid: p\n");
    // The whole job is a few hundred bytes and goes out in one call. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(client.get(), job.data(), job.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(job.size()));
    connection.join(); // the server closes the connection once the run has ended
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find(" Client has read nothing of its reply for 200 ms: taken for gone, the "
                       "rest of its reply is dropped\n"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "finished")) << "the script ran to its end";
    // The client got no verdict, but the log still carries it.
    EXPECT_NE(log.find(" [morl] Provisioning succeeded for p\n"), std::string::npos);
    EXPECT_NE(testing::readFile(dir_ / "state/default/p.yaml").find("id: c"), std::string::npos);
    // try_to_lock returns at once either way, so a lock left behind by the run shows up as a
    // failure and not as a hanging test.
    std::unique_lock<std::mutex> free(job_.lock, std::try_to_lock);
    EXPECT_TRUE(free.owns_lock()) << "the job lock is free";
    // Must come before the post below: dispatching takes the same lock, and a std::mutex may not
    // be locked twice by one thread.
    free.unlock();
    EXPECT_EQ(post(document(beginKind, "next")).body, "Provisioning started for next\n");
}

struct ForgetCase {
    const char* name;
    JobState before;
    std::string id;
    int status;
    std::string reply;
    bool removed; // whether p's files are gone afterwards
};

// Forgetting p removes p's state file, its source and the temporary files of both, and nothing
// of another project; refused while p's own job is open.
TEST_F(JobProtocol, ForgetRemovesTheProjectsStateUnlessItsJobIsOpen) {
    const std::string stateDir = dir_ / "state/default/";
    // The complete set of files a forget has to remove for p. They are removed together or, on a
    // refusal, all kept.
    const std::vector<std::string> pFiles = {"p.yaml", "p.yaml.tmp", "p.source", "p.source.tmp"};
    const ForgetCase cases[] = {
        {"idle", idleState(), "p", 200, "Removed the state of p\n", true},
        {"another project's job open", collectingState(), "p", 200, "Removed the state of p\n",
         true},
        {"its own job open", with(collectingState(), [](JobState& s) { s.currentProjectID = "p"; }),
         "p", 409, "The job of p is open; its state was not removed\n", false},
        {"no id", idleState(), "", 400, "Forget needs the id of a project\n", false},
        {"an id that leaves the directory", idleState(), "../p", 400,
         "invalid project id ../p: contains \"/\"\n", false},
    };
    for (const ForgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, since an accepted forget in the case before has removed
        // them.
        for (const std::string& name : pFiles)
            dir_.write("state/default/" + name, "kept\n");
        // Belongs to another project and must survive every case.
        dir_.write("state/default/q.yaml", "kept\n");
        job_.state = c.before;
        ::testing::internal::CaptureStderr();
        MemoryReply res = post(document(std::string(forgetKind), c.id));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.reply);
        for (const std::string& name : pFiles)
            EXPECT_EQ(testing::fileExists(stateDir + name), !c.removed) << name;
        EXPECT_TRUE(testing::fileExists(stateDir + "q.yaml"));
        // A forget works on files alone: whether it is accepted or refused, the job state stays
        // the same, even while another project's job is open.
        EXPECT_TRUE(sameState(job_.state, c.before)) << describe(job_.state);
        EXPECT_EQ(log.find(" Removed the state of p\n") != std::string::npos, c.removed) << log;
    }
    // A project without any files gets its own message, so the client can tell it from an actual
    // removal.
    job_.state = idleState();
    EXPECT_EQ(post(document(std::string(forgetKind), "never-applied")).body,
              "No state of never-applied to remove\n");
}

// The forget decides under the job lock, with the job as it stands once it has the lock: a
// begin that got the lock first keeps the state, however the forget saw the daemon before.
TEST_F(JobProtocol, ForgetDecidesUnderTheJobLock) {
    // Both passes start idle, so the state seen before the lock is the same; they differ in what
    // happens while the forget waits. The first must end in 409 with the file kept, the second in
    // 200 with the file gone.
    for (bool jobOpened : {true, false}) {
        SCOPED_TRACE(jobOpened ? "a job opened meanwhile" : "none did");
        const std::string state = dir_.write("state/default/p.yaml", "kind: file\nid: a\n");
        job_.state = idleState();
        MemoryReply res;
        std::unique_lock<std::mutex> held(job_.lock);
        // Carries the kernel thread id out of the new thread. get() blocks until the thread has
        // started and set it, so the wait below looks at the right thread.
        std::promise<pid_t> tid;
        std::thread forget([&] {
            tid.set_value(::gettid());
            server_.dispatchDocument(document(std::string(forgetKind), "p"), "", res);
        });
        // Returns once the other thread is seen blocked on this lock. Without it the state could
        // be changed before the forget had even begun, and the test would prove nothing about the
        // order.
        bool waited = testing::waitUntilWaitingFor(::getpid(), tid.get_future().get(), &job_.lock);
        EXPECT_TRUE(testing::fileExists(state)) << "nothing removed before the lock is had";
        // Allowed because this thread still holds the job lock.
        if (jobOpened) // as a begin for p that got the lock first
            job_.state.currentProjectID = "p";
        // Unlock, join and only then assert. ASSERT returns from the test, and destroying a thread
        // that was not joined ends the whole program; joining before the unlock would wait
        // forever.
        held.unlock();
        forget.join();
        ASSERT_TRUE(waited);
        EXPECT_EQ(res.status, jobOpened ? 409 : 200) << res.body;
        EXPECT_EQ(testing::fileExists(state), jobOpened);
    }
}

// A reply whose client has closed its connection, or not.
class DepartingReply : public MemoryReply {
public:
    // The answer is fixed from the start, so the result does not depend on when the server asks.
    explicit DepartingReply(bool closed) : closed_(closed) {}
    bool clientClosed() const override { return closed_; }

private:
    bool closed_;
};

// One request, whether its client is gone, whether it has to wait, and whether it must take effect
// all the same.
struct DepartureCase {
    const char* name;
    Document request;
    const char* body;
    bool closed;
    bool waited; // whether the request finds the job lock held and has to wait for it
    // Decides three checks at once: the state changes, a reply is written and no "not handled"
    // line is logged, or the opposite of all three.
    bool handled;
    std::string log; // a line the handling logs ("" for none in particular)
};

void PrintTo(const DepartureCase& c, std::ostream* os) {
    *os << c.name;
}

// The last two rows mark the limits of the rule: waiting alone does not drop a begin, and neither
// does a closed client if the lock was free. Both have to come together, and even then an end or
// abort is carried out.
const DepartureCase departures[] = {
    {"BeginOfClosedClientAfterWaitNotHandled", document(beginKind, "P"), "", true, true, false,
     "Begin for P not handled: its client closed the connection while it waited for the job "
     "lock\n"},
    {"DataOfClosedClientAfterWaitNotHandled", document("file", "f"), "kind: file\nid: f\n", true,
     true, false,
     "Data chunk not handled: its client closed the connection while it waited for the job "
     "lock\n"},
    {"EndOfClosedClientAfterWaitStillRuns", document(endKind, "X"), "", true, true, true,
     "Reconciliation loop ended\n"},
    {"AbortOfClosedClientAfterWaitStillCloses", document(abortKind, "X"), "", true, true, true,
     "Provisioning aborted for X\n"},
    {"CheckOfClosedClientAfterWaitNotHandled", document(std::string(checkKind), "P"), "", true,
     true, false,
     "Check of P not handled: its client closed the connection while it waited for the job "
     "lock\n"},
    {"ForgetOfClosedClientAfterWaitNotHandled", document(std::string(forgetKind), "P"), "", true,
     true, false,
     "Forget of P not handled: its client closed the connection while it waited for the job "
     "lock\n"},
    {"BeginOfOpenClientAfterWaitHandled", document(beginKind, "P"), "", false, true, true, ""},
    {"BeginOfClosedClientThatFoundTheLockFreeHandled", document(beginKind, "P"), "", true, false,
     true, ""},
};

class Departure : public JobProtocol, public ::testing::WithParamInterface<DepartureCase> {};

// The state starts as "collecting for X" for an end and as idle otherwise, so that every
// request of the table changes it when handled.
TEST_P(Departure, ClosedClientsWaitingRequestIsDroppedExceptAnEnd) {
    const DepartureCase& c = GetParam();
    // A begin needs an idle daemon to be accepted, and a check starts from idle as well. Data,
    // end, abort and forget start with the job of X open; end and abort name X so that their ids
    // match.
    bool opens = c.request.Kind == beginKind || c.request.Kind == checkKind;
    const JobState before = opens ? idleState() : collectingState();
    job_.state = before;
    DepartingReply res(c.closed);
    ::testing::internal::CaptureStderr();
    if (c.waited) {
        // The test plays the part of a running job: it holds the lock until the request is seen
        // waiting for it, then lets it through.
        std::unique_lock<std::mutex> held(job_.lock);
        std::promise<pid_t> tid;
        std::thread request([&] {
            tid.set_value(::gettid());
            server_.dispatchDocument(c.request, c.body, res);
        });
        bool waiting = testing::waitUntilWaitingFor(::getpid(), tid.get_future().get(), &job_.lock);
        held.unlock();
        request.join();
        // Checked after the join so that a failure here does not leave a running thread behind.
        ASSERT_TRUE(waiting) << "the request never waited for the job lock";
    } else {
        server_.dispatchDocument(c.request, c.body, res);
    }
    std::string log = ::testing::internal::GetCapturedStderr();

    // Works because the starting state was chosen so that a handled request changes at least one
    // field.
    EXPECT_EQ(!sameState(job_.state, before), c.handled) << describe(job_.state);
    EXPECT_EQ(!res.body.empty(), c.handled) << res.body;
    EXPECT_EQ(log.find(" not handled: ") != std::string::npos, !c.handled) << log;
    if (!c.log.empty()) {
        EXPECT_NE(log.find(" " + c.log), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(JobProtocol, Departure, ::testing::ValuesIn(departures),
                         testing::CaseName{});

// A request handed to the intake: a method and a body that may fail to arrive.
class FakeRequest : public Request {
public:
    // A body of nullopt makes reading fail, while an empty string is read successfully as nothing;
    // the two lead to different replies.
    FakeRequest(std::string method, std::optional<std::string> body)
        : method_(std::move(method)), body_(std::move(body)) {}
    std::string_view method() const override { return method_; }
    std::string_view target() const override { return "/"; }
    Result<std::string> readBody() override {
        // Counts attempts, including those that fail, so that a test can show that the body was
        // not touched.
        ++reads;
        if (!body_)
            return Error{"unexpected EOF"};
        return *body_;
    }
    int reads = 0;

private:
    std::string method_;
    std::optional<std::string> body_;
};

struct IntakeCase {
    const char* name;
    const char* method;
    std::optional<std::string> body;
    std::string reply;
};

void PrintTo(const IntakeCase& c, std::ostream* os) {
    *os << c.name;
}

// The PUT and lower-case rows carry a usable body, so the method is their sole ground for refusal.
// For POST, the rows go from a failed read to text that holds no mapping: nothing, comments, a
// list, broken YAML.
const IntakeCase refusals[] = {
    {"Get", "GET", "", "This endpoint processes POST requests only"},
    {"Put", "PUT", "kind: a\n", "This endpoint processes POST requests only"},
    {"Delete", "DELETE", "", "This endpoint processes POST requests only"},
    {"LowerCasePost", "post", "kind: a\n", "This endpoint processes POST requests only"},
    {"BodyReadFails", "POST", std::nullopt, "Failed to process incoming request\n"},
    {"EmptyBody", "POST", "", "Failed to decode incoming YAML\n"},
    {"CommentsOnly", "POST", "# nothing\n\n# here\n", "Failed to decode incoming YAML\n"},
    {"ListDocument", "POST", "- a\n- b\n", "Failed to decode incoming YAML\n"},
    {"BrokenYaml", "POST", "kind: [a\n", "Failed to decode incoming YAML\n"},
};

class IntakeRefusal : public JobProtocol, public ::testing::WithParamInterface<IntakeCase> {};

// Starts with a job open, because a body that slipped past the intake would then be appended to
// the buffer and show up in the state.
TEST_P(IntakeRefusal, Answers503AndLeavesJobStateAlone) {
    const IntakeCase& c = GetParam();
    job_.state = collectingState();
    FakeRequest req(c.method, c.body);
    MemoryReply res;
    server_.defaultRoute(res, req);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_TRUE(sameState(job_.state, collectingState())) << describe(job_.state);
}

INSTANTIATE_TEST_SUITE_P(Intake, IntakeRefusal, ::testing::ValuesIn(refusals), testing::CaseName{});

// The refusal by method has to come before the read, so a large or slow body costs nothing when
// the method is wrong.
TEST_F(JobProtocol, IntakeDoesNotReadTheBodyOfOtherMethods) {
    FakeRequest req("GET", "kind: a\n");
    MemoryReply res;
    server_.defaultRoute(res, req);
    EXPECT_EQ(req.reads, 0);
}

TEST_F(JobProtocol, IntakeDispatchesByFirstDocumentAndStoresWholeBody) {
    job_.state = collectingState();
    // Later documents, even an end for the job, are only stored.
    const std::string body = "kind: file\nid: a\n---\nkind: morl.internal/end\nid: X\n";
    FakeRequest req("POST", body);
    MemoryReply res;
    server_.defaultRoute(res, req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "Data accepted\n");
    // The stored text is the raw body, separators included, plus one line end, although the body
    // already ends in one.
    EXPECT_EQ(job_.state.buffer, collectingState().buffer + body + "\n");
    // X is still open, so the end in the second document was not acted on.
    EXPECT_EQ(job_.state.currentProjectID, "X");
}

// Covers the way from YAML text to job state, which the table tests bypass by building the
// Document themselves.
TEST_F(JobProtocol, IntakeReadsBeginWithPwdFromAnnotations) {
    FakeRequest req("POST", "kind: morl.internal/begin\nid: web\nannotations:\n"
                            "    pwd: /srv/web\n    triggers: [x]\n");
    MemoryReply res;
    server_.defaultRoute(res, req);
    EXPECT_EQ(res.body, "Provisioning started for web\n");
    EXPECT_TRUE(sameState(job_.state, JobState{"web", "/srv/web", "web", true, "", ""}))
        << describe(job_.state);
}

// A begin may say where its project comes from: one line of text, kept with the job and saved
// beside the state with it; anything else is refused and leaves the daemon idle.
TEST_F(JobProtocol, BeginKeepsItsSourceAndRefusesOneThatIsNotALine) {
    // The order of the cases matters: the second relies on the source saved by the first. In the
    // third, the YAML escape \n inside quotes decodes to a real line break, so the document is
    // valid and fails on its source with 400, not on decoding with 503. The last has 4097
    // characters, one more than the limit.
    const struct {
        const char* name;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"host and directory", "source: ops:/srv/proj/web\n", 200,
         "Provisioning started for web\n"},
        {"none", "", 200, "Provisioning started for web\n"},
        {"two lines", "source: \"a\\nb\"\n", 400,
         "Invalid begin document: the source is not one line\n"},
        {"a number", "source: 42\n", 400, "Invalid begin document: the source is not a text\n"},
        {"too long", "source: " + std::string(4097, 'x') + "\n", 400,
         "Invalid begin document: the source is longer than 4096 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_.state = idleState();
        FakeRequest req("POST", "kind: morl.internal/begin\nid: web\n" + c.body);
        MemoryReply res;
        server_.defaultRoute(res, req);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.reply);
        // A refused begin opens no job, so there is nothing to end and no saved source to compare.
        if (c.status != 200) {
            EXPECT_TRUE(sameState(job_.state, idleState())) << describe(job_.state);
            continue;
        }
        EXPECT_EQ(job_.state.source, c.body.empty() ? "" : "ops:/srv/proj/web");
        // The source is written to disk by the run, so the job has to be ended before the file is
        // read.
        MemoryReply end = post(document(endKind, "web"));
        ASSERT_TRUE(end.body.ends_with("succeeded for web\n")) << end.body;
        // Reads the file back through the state code instead of trusting job_, which shows that
        // the source outlives the job.
        Result<std::optional<std::string>> kept = loadSource(pathsIn(dir_), "web");
        ASSERT_TRUE(kept) << kept.error().text;
        EXPECT_EQ(kept.value(), std::optional<std::string>("ops:/srv/proj/web"))
            << "a begin without a source leaves the kept one";
    }
}

} // namespace
} // namespace morl
