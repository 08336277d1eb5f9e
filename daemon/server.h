#pragma once

#include <string>
#include <utility>

#include "documents/document.h"
#include "http.h"
#include "job.h"
#include "model/protocol.h"
#include "reply.h"
#include "state/paths.h"
#include "status.h"

namespace morl {

// The daemon's front end: the control socket, the intake and the job protocol. It works with
// the objects main builds (the fixed paths, the temporary directory, the job with its lock,
// the status snapshot) and hands each piece of a request what that piece needs. The job and
// the status must outlive every connection the server accepts.
class Server {
public:
    Server(Paths paths, std::string tempDir, Job& job, JobStatus& status)
        : paths_(std::move(paths)), tempDir_(std::move(tempDir)), job_(job), status_(status) {}

    // Opens the control socket and serves it until accepting fails for good. Returns the
    // error when the socket cannot be opened.
    Result<void> startServer();

    // The handler of "/": the intake. Accepts only POST, reads the whole body, decodes its
    // first document and hands both to dispatchDocument; refusals are answered with status
    // 503.
    void defaultRoute(Reply& res, Request& req);

    // The job protocol: handles one POST whose first document decoded, under the job lock.
    // The body is taken over: a data chunk's body becomes part of the job's buffer without a
    // copy. A begin or data chunk that had to wait for the lock is dropped, with a log line,
    // when its client has closed the connection meanwhile, and so is a forget. A status
    // request is answered without the lock.
    void dispatchDocument(const Document& doc, std::string body, Reply& res);

private:
    void endJob(const Document& doc, Reply& res);

    const Paths paths_;
    const std::string tempDir_;
    Job& job_;
    JobStatus& status_;
};

} // namespace morl
