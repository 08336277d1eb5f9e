/*
 * Walks a JobStatus through the calls a job makes and checks the text it reports at the steps
 * between. A job opens with collecting(), counts its chunks, moves on with running(), brackets its
 * actions with actionStarted() and actionEnded(), and closes with idle() or goes back to
 * collecting with leftOpen(). The idle text is compared literally; the other replies go through
 * readBack() into a plain map, so the tests judge what a client gets and not how the text is
 * quoted.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "daemon/status.h"
#include "documents/document.h"

namespace morl {
namespace {

// The entries of a status reply as a client reads them: every value as its text or number.
std::map<std::string, std::string> readBack(const std::string& text) {
    DocumentReader reader(text);
    Result<std::optional<Document>> read = reader.read();
    EXPECT_TRUE(read && read.value() && read.value()->Raw) << text;
    std::map<std::string, std::string> entries;
    // The expectation above records a failure but does not stop the helper, so the same checks are
    // needed again before the dereference below.
    if (!read || !read.value() || !read.value()->Raw)
        return entries;
    // A number gets a "#" in front so that a test can tell it from text: the integer 123 becomes
    // "#123", the string "123" stays as it is. Values of other types become "?", which shows up as
    // a mismatch.
    for (const auto& [key, value] : *read.value()->Raw) {
        std::string name = key.as<std::string>();
        if (value.is<std::string>())
            entries[name] = value.as<std::string>();
        else if (value.is<std::int64_t>())
            entries[name] = "#" + std::to_string(value.as<std::int64_t>());
        else
            entries[name] = "?";
    }
    return entries;
}

const std::regex utcSecond("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");

TEST(JobStatusTest, IdleAtStartAndAfterEveryWayAJobEnds) {
    JobStatus status;
    EXPECT_EQ(status.text(), "state: idle\n");
    status.collecting("web");
    status.chunkStored(10);
    status.idle(); // aborted
    EXPECT_EQ(status.text(), "state: idle\n");
    status.collecting("web");
    status.running("web");
    status.actionStarted("create", "a", "file");
    status.actionEnded();
    status.idle(); // the run ended
    EXPECT_EQ(status.text(), "state: idle\n");
}

TEST(JobStatusTest, CollectingCountsChunksAndTheJobsBytes) {
    JobStatus status;
    status.collecting("web");
    // Comparing the whole map also proves that no other key, such as "action" or "done", is
    // present. The start time cannot be known beforehand, so it is taken from the reply itself and
    // its format is checked further down.
    EXPECT_EQ(readBack(status.text()),
              (std::map<std::string, std::string>{{"state", "collecting"},
                                                  {"project", "web"},
                                                  {"since", readBack(status.text())["since"]},
                                                  {"chunks", "#0"},
                                                  {"bytes", "#0"}}));
    // The argument is the job's total so far, not the size of the chunk: 21 and then 50 must
    // report 50 bytes, not 71.
    status.chunkStored(21);
    status.chunkStored(50);
    auto entries = readBack(status.text());
    EXPECT_EQ(entries["chunks"], "#2");
    EXPECT_EQ(entries["bytes"], "#50");
    EXPECT_TRUE(std::regex_match(entries["since"], utcSecond)) << entries["since"];
    // A new job starts from nothing.
    status.idle();
    status.collecting("db");
    EXPECT_EQ(readBack(status.text())["chunks"], "#0");
}

TEST(JobStatusTest, RunningNamesTheActionInProgressAndCountsFinishedOnes) {
    JobStatus status;
    status.collecting("web");
    status.chunkStored(5);
    status.running("web");
    auto entries = readBack(status.text());
    EXPECT_EQ(entries["state"], "running");
    EXPECT_EQ(entries["done"], "#0");
    EXPECT_EQ(entries.count("action"), 0u) << "no action has started yet";
    // count() is used for absent keys because operator[] would insert an empty entry.
    EXPECT_EQ(entries.count("chunks"), 0u);

    status.actionStarted("delete", "old", "file");
    status.actionEnded();
    status.actionStarted("create", "a very long id that outgrows the last one", "directory");
    entries = readBack(status.text());
    EXPECT_EQ(entries["action"], "create a very long id that outgrows the last one (directory)");
    // Only the delete has ended here; the create is still in progress and not yet counted.
    EXPECT_EQ(entries["done"], "#1");
    status.actionEnded();
    status.actionStarted("compare", "b", "file");
    EXPECT_EQ(readBack(status.text())["action"], "compare b (file)");

    // Cut short: the job stays open, and says so.
    status.leftOpen();
    entries = readBack(status.text());
    EXPECT_EQ(entries["state"], "collecting");
    EXPECT_EQ(entries["project"], "web");
    EXPECT_EQ(entries.count("action"), 0u);
}

// Ids are the clients' bytes: whatever they hold, the reply reads back as one mapping with
// the id unchanged.
// A check job says so while it collects and while it runs; the next job is an apply again.
TEST(JobStatusTest, CheckJobSaysItIsACheck) {
    JobStatus status;
    status.collecting("web", true);
    EXPECT_EQ(readBack(status.text())["job"], "check");
    status.running("web");
    status.actionStarted("compare", "a", "file");
    std::map<std::string, std::string> running = readBack(status.text());
    EXPECT_EQ(running["job"], "check");
    EXPECT_EQ(running["state"], "running");
    status.idle();
    status.collecting("web");
    EXPECT_EQ(readBack(status.text()).count("job"), 0u);
}

TEST(JobStatusTest, AnyIdReadsBackUnchanged) {
    // Written bare in YAML, many of these would read back as something else: a comment, a number,
    // a boolean, a null, a list item or a nested mapping.
    const std::string ids[] = {"web",      "a: b",       "#comment", "'quoted'", "\"double\"",
                               "123",      "true",       "~",        "- item",   "line\nfeed",
                               " padded ", "2026-01-01", "{x: y}",   "ünïcode",  ""};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        JobStatus status;
        status.collecting(id);
        EXPECT_EQ(readBack(status.text())["project"], id) << status.text();
        status.running(id);
        status.actionStarted("update", id, id);
        auto entries = readBack(status.text());
        EXPECT_EQ(entries["project"], id) << status.text();
        EXPECT_EQ(entries["action"], "update " + id + " (" + id + ")") << status.text();
    }
}

} // namespace
} // namespace morl
