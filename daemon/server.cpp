#include "server.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/log.h"
#include "model/check.h"
#include "model/control.h"
#include "model/replies.h"
#include "reconcile.h"
#include "script.h"
#include "state/state.h"

namespace morl {

namespace {

void replyWith(Reply& res, int status, std::string_view text) {
    res.setStatus(status);
    res.write(text);
}

void refuseAsActive(Reply& res, const JobState& job) {
    replyWith(res, 409, activeJobReply(job.currentProjectID));
}

// The begin document's "source": where the project comes from. Absent is none; anything but
// one line of text is refused.
Result<std::string> sourceOf(const Document& doc) {
    if (!doc.Raw)
        return std::string();
    for (const auto& [key, value] : *doc.Raw) {
        if (!key.is<std::string>() || key.as<std::string>() != "source")
            continue;
        if (!value.is<std::string>())
            return Error{"the source is not a text"};
        if (Result<void> valid = checkSource(value.as<std::string>()); !valid)
            return valid.error();
        return value.as<std::string>();
    }
    return std::string();
}

// Whether a check's begin document asks to show no content differences ("diff: false"): its
// compares then get MORL_NO_DIFF=1, for values too secret to appear in a diff.
bool noDiffAsked(const Document& doc) {
    if (!doc.Raw)
        return false;
    for (const auto& [key, value] : *doc.Raw)
        if (key.is<std::string>() && key.as<std::string>() == "diff" && value.is<bool>())
            return !value.as<bool>();
    return false;
}

// Opens a job: an apply, or with check a check job, which its end only compares.
void beginJob(const Document& doc, Reply& res, JobState& job, JobStatus& status, bool check) {
    if (!job.currentProjectID.empty() || doc.ID.empty()) {
        refuseAsActive(res, job);
        return;
    }
    Result<std::string> source = sourceOf(doc);
    if (!source) {
        replyWith(res, 400, "Invalid begin document: " + source.error().text + "\n");
        return;
    }
    job.source = std::move(source).value();
    job.stateFilePrefix = doc.ID;
    job.transmitting = true;
    std::string().swap(job.buffer); // emptied and its memory given back
    job.currentProjectPWD = doc.Annotations.Pwd;
    job.currentProjectID = doc.ID;
    job.check = check;
    job.noDiff = check && noDiffAsked(doc);
    status.collecting(doc.ID, check);
    replyWith(res, 200,
              check ? checkStartedReply(doc.ID) : "Provisioning started for " + doc.ID + "\n");
}

// A buffer of this size and more is mapped on its own (see startServer), and is backed by
// huge pages where the system allows it: a job's buffer grows to the job's size, and every
// page of it is faulted in at least once, which costs more than copying the page.
constexpr std::size_t hugePageSize = std::size_t{2} << 20;
constexpr std::size_t hugeBufferFrom = 2 * hugePageSize;

void adviseHugePages(char* data, std::size_t size) {
    if (size < hugeBufferFrom)
        return;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + hugePageSize - 1) & ~(hugePageSize - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePageSize - 1);
    if (end > begin) // only advice: where huge pages are not to be had, small ones serve
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends a chunk and room for its line feed. The buffer grows by doubling, as a string
// does, but each new block is advised before the old bytes are copied into it.
void appendChunk(std::string& buffer, std::string_view chunk) {
    std::size_t needed = buffer.size() + chunk.size() + 1;
    if (needed > buffer.capacity()) {
        std::string grown;
        grown.reserve(std::max(needed, 2 * buffer.capacity()));
        adviseHugePages(grown.data(), grown.capacity());
        grown.append(buffer);
        buffer.swap(grown);
    }
    buffer.append(chunk);
}

void acceptData(std::string& body, Reply& res, JobState& job, JobStatus& status) {
    if (job.currentProjectID.empty()) {
        replyWith(res, 409, std::string(noActiveJob) + ", sending data impossible\n");
        return;
    }
    if (job.transmitting) {
        // The first chunk becomes the buffer itself instead of standing beside a copy.
        if (job.buffer.empty())
            job.buffer = std::move(body);
        else
            appendChunk(job.buffer, body);
        job.buffer.push_back('\n');
        status.chunkStored(job.buffer.size());
    }
    replyWith(res, 200, "Data accepted\n");
}

} // namespace

void Server::endJob(const Document& doc, Reply& res) {
    JobState& job = job_.state;
    if (doc.ID != job.currentProjectID) {
        refuseAsActive(res, job);
        return;
    }
    job.transmitting = false;
    // The moment the run began: scripts that must act once per job (a restart) compare it
    // with the system's own monotonic timestamps.
    const std::uint64_t started = monotonicMicroseconds();
    JobStatus& status = status_;
    status.running(doc.ID);
    // A run cut short by an unexpected failure leaves its job open: the status says so
    // instead of a run that no longer goes on.
    struct LeftOpen {
        JobStatus& status;
        bool ended = false;
        ~LeftOpen() {
            if (!ended)
                status.leftOpen();
        }
    } leftOpen{status};
    bool streaming = res.canFlush();
    if (!streaming)
        logLine("Streaming is not supported\n");
    // The run reads the buffer in place: nothing changes it while the lock is held, and it
    // stays as it is for a repeated end after a cut-short run.
    RunInputs inputs{paths_,     job.stateFilePrefix, job.currentProjectPWD, tempDir_, started,
                     job.source, job.noDiff};
    std::string verdict;
    if (job.check) {
        Result<std::size_t> found = check(inputs, job.buffer, res, &status);
        verdict =
            found ? checkVerdict(found.value(), doc.ID) : checkFailedVerdict(found.error().text);
        // Nothing of a check is ever applied, not even by an end without an id later.
        job = JobState{};
    } else {
        Result<void> outcome = reconcile(inputs, job.buffer, res, &status);
        verdict = outcome ? successVerdict(doc.ID) : failureVerdict(outcome.error().text);
    }
    res.write(verdict);
    // The journal keeps every outcome, also of runs whose client has gone; logged before the
    // flush, so whoever has read the verdict finds it in the log too.
    logLine(verdict);
    // Idle before the verdict leaves: whoever has read it and asks at once finds the run over.
    job.currentProjectID.clear();
    status.idle();
    leftOpen.ended = true;
    if (streaming)
        res.flush();
}

namespace {

// A begin or data chunk whose client closed the connection while it waited for the job lock
// has nobody to answer, and a begin would open a job that nobody closes: it is dropped, with
// a log line. An end is always handled (a departed client never cancels a run), and so is an
// abort, which only ever closes a job and whose client may have given up waiting for it.
bool departedWhileWaiting(const Document& doc, const Reply& res) {
    if (doc.Kind == endKind || doc.Kind == abortKind || !res.clientClosed())
        return false;
    std::string what = doc.Kind == beginKind    ? "Begin for " + doc.ID
                       : doc.Kind == checkKind  ? "Check of " + doc.ID
                       : doc.Kind == forgetKind ? "Forget of " + doc.ID
                                                : "Data chunk";
    logLine(what + " not handled: its client closed the connection while it waited for the "
                   "job lock");
    return true;
}

// Abandons the active job without running it. Everything is reset to the state just after
// start-up, so that nothing of the abandoned job can run later, not even through an end
// document without an id, which would otherwise re-run the kept buffer.
void abortJob(const Document& doc, Reply& res, JobState& job, JobStatus& status) {
    if (job.currentProjectID.empty()) {
        replyWith(res, 409, std::string(noActiveJob) + "\n");
        return;
    }
    if (doc.ID != job.currentProjectID) {
        refuseAsActive(res, job);
        return;
    }
    std::string id = std::move(job.currentProjectID);
    job = JobState{};
    status.idle();
    std::string aborted = abortedReply(id);
    logLine(aborted);
    replyWith(res, 200, aborted);
}

// Removes a project's state under the job lock: no job of the project can be open or start
// meanwhile, so no run reads the state before the removal and saves it again after.
void forgetState(const Paths& paths, const Document& doc, Reply& res, const JobState& job) {
    if (doc.ID.empty()) {
        replyWith(res, 400, "Forget needs the id of a project\n");
        return;
    }
    if (Result<void> valid = checkProjectID(doc.ID); !valid) {
        replyWith(res, 400, valid.error().text + "\n");
        return;
    }
    if (job.currentProjectID == doc.ID) {
        replyWith(res, 409, forgetRefusedReply(doc.ID));
        return;
    }
    Result<bool> removed = removeState(paths, doc.ID);
    if (!removed) {
        logLine(removed.error().text);
        replyWith(res, 500, removed.error().text + "\n");
        return;
    }
    std::string reply = removed.value() ? forgottenReply(doc.ID) : nothingToForgetReply(doc.ID);
    logLine(reply);
    replyWith(res, 200, reply);
}

} // namespace

Result<void> Server::startServer() {
    // Allocations of a megabyte and more (request bodies, the job's buffer, a run's big
    // documents) are mapped on their own and go back to the system when freed. Without a
    // fixed threshold the allocator raises it after the first big block is freed, and the
    // next big body grows through blocks of up to 32 MB in its heaps, where they stay
    // resident after they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const std::string& path = paths_.socketPath;
    Result<Fd> listener = http::listenUnix(path);
    if (!listener)
        return listener.error();
    http::serve(std::move(listener).value(), path,
                [this](Reply& res, Request& req) { defaultRoute(res, req); });
    return {};
}

void Server::defaultRoute(Reply& res, Request& req) {
    if (req.method() != "POST") {
        replyWith(res, 503, "This endpoint processes POST requests only");
        return;
    }
    Result<std::string> body = req.readBody();
    if (!body) {
        replyWith(res, 503, "Failed to process incoming request\n");
        return;
    }
    std::optional<Document> first;
    {
        DocumentReader reader(body.value());
        Result<std::optional<Document>> read = reader.read();
        if (!read || !read.value()) {
            replyWith(res, 503, "Failed to decode incoming YAML\n");
            return;
        }
        first = std::move(read.value());
    }
    dispatchDocument(*first, std::move(body.value()), res);
}

void Server::dispatchDocument(const Document& doc, std::string body, Reply& res) {
    // Never waits for the job lock: that is what a status request is for.
    if (doc.Kind == statusKind) {
        res.setHeader("Content-Type", "text/plain");
        replyWith(res, 200, status_.text());
        return;
    }
    // Held until the whole reply is written, the run and its final flush included; released
    // on every way out, also when the handling is cut short by an exception.
    std::unique_lock<std::mutex> lock(job_.lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        lock.lock();
        if (departedWhileWaiting(doc, res))
            return;
    }
    JobState& job = job_.state;
    if (doc.Kind == endKind)
        endJob(doc, res);
    else if (doc.Kind == beginKind || doc.Kind == checkKind)
        beginJob(doc, res, job, status_, doc.Kind == checkKind);
    else if (doc.Kind == abortKind)
        abortJob(doc, res, job, status_);
    else if (doc.Kind == forgetKind)
        forgetState(paths_, doc, res, job);
    else
        acceptData(body, res, job, status_);
}

} // namespace morl
