#pragma once

#include <string>

#include "documents/document.h"
#include "http.h"
#include "model/protocol.h"
#include "reply.h"

namespace morl {

// Opens the control socket and serves it until accepting fails for good. Returns the error
// when the socket cannot be opened; exits the process with status 2 when hashing cannot be
// set up.
Result<void> startServer();

// The handler of "/": the intake. Accepts only POST, reads the whole body, decodes its first
// document and hands both to dispatchDocument; refusals are answered with status 503.
void defaultRoute(Reply& res, Request& req);

// The job protocol: handles one POST whose first document decoded, under the job lock. The
// body is taken over: a data chunk's body becomes part of the job's buffer without a copy.
// A begin or data chunk that had to wait for the lock is dropped, with a log line, when its
// client has closed the connection meanwhile. A status request is answered without the lock.
void dispatchDocument(const Document& doc, std::string body, Reply& res);

} // namespace morl
