#include "server.h"

#include <mutex>
#include <string>

#include "job.h"
#include "log.h"
#include "paths.h"
#include "reconcile.h"

namespace morl {

namespace {

void replyWith(Reply& res, int status, std::string_view text) {
    res.setStatus(status);
    res.write(text);
}

void refuseAsActive(Reply& res, const JobState& job) {
    replyWith(res, 409, "Another provisioning job is active: " + job.currentProjectID + "\n");
}

void beginJob(const Document& doc, Reply& res, JobState& job) {
    if (!job.currentProjectID.empty() || doc.ID.empty()) {
        refuseAsActive(res, job);
        return;
    }
    job.stateFilePrefix = doc.ID;
    job.transmitting = true;
    job.buffer.clear();
    job.currentProjectPWD = doc.Annotations.Pwd;
    job.currentProjectID = doc.ID;
    replyWith(res, 200, "Provisioning started for " + doc.ID + "\n");
}

void acceptData(std::string_view body, Reply& res, JobState& job) {
    if (job.currentProjectID.empty()) {
        replyWith(res, 409, "No active provisioning jobs, sending data impossible\n");
        return;
    }
    if (job.transmitting) {
        job.buffer.append(body);
        job.buffer.push_back('\n');
    }
    replyWith(res, 200, "Data accepted\n");
}

void endJob(const Document& doc, Reply& res, JobState& job) {
    if (doc.ID != job.currentProjectID) {
        refuseAsActive(res, job);
        return;
    }
    job.transmitting = false;
    bool streaming = res.canFlush();
    if (!streaming)
        logLine("Streaming is not supported\n");
    // The run gets its own copy: the buffer stays for a repeated end after a cut-short run.
    std::string data = job.buffer;
    MaybeError failure = reconcile(data, res);
    if (failure)
        res.write("[morl] Provisioning failed: " + failure->text + "\n");
    else
        res.write("[morl] Provisioning succeeded for " + doc.ID + "\n");
    if (streaming)
        res.flush();
    job.currentProjectID.clear();
}

// Abandons the active job without running it. Everything is reset to the state just after
// start-up, so that nothing of the abandoned job can run later, not even through an end
// document without an id, which would otherwise re-run the kept buffer.
void abortJob(const Document& doc, Reply& res, JobState& job) {
    if (job.currentProjectID.empty()) {
        replyWith(res, 409, "No active provisioning jobs\n");
        return;
    }
    if (doc.ID != job.currentProjectID) {
        refuseAsActive(res, job);
        return;
    }
    std::string id = std::move(job.currentProjectID);
    job = JobState{};
    logLine("Provisioning aborted for " + id);
    replyWith(res, 200, "Provisioning aborted for " + id + "\n");
}

} // namespace

void startServer() {
    const std::string& path = paths().socketPath;
    Fd listener = http::listenUnix(path);
    http::serve(std::move(listener), path, defaultRoute);
}

void defaultRoute(Reply& res, Request& req) {
    if (req.method() != "POST") {
        replyWith(res, 503, "This endpoint processes POST requests only");
        return;
    }
    Result<std::string> body = req.readBody();
    if (!body) {
        replyWith(res, 503, "Failed to process incoming request\n");
        return;
    }
    DocumentReader reader(body.value());
    Result<std::optional<Document>> first = reader.read();
    if (!first || !first.value()) {
        replyWith(res, 503, "Failed to decode incoming YAML\n");
        return;
    }
    dispatchDocument(*first.value(), body.value(), res);
}

void dispatchDocument(const Document& doc, std::string_view body, Reply& res) {
    // Held until the whole reply is written, the run and its final flush included; released
    // on every way out, also when the handling is cut short by an exception.
    std::unique_lock<std::mutex> lock(jobLock());
    JobState& job = jobState();
    if (doc.Kind == endKind)
        endJob(doc, res, job);
    else if (doc.Kind == beginKind)
        beginJob(doc, res, job);
    else if (doc.Kind == abortKind)
        abortJob(doc, res, job);
    else
        acceptData(body, res, job);
}

} // namespace morl
