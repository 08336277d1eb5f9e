#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "reply.h"

namespace morl {

// One incoming HTTP request as a handler sees it. The body is not read until the handler
// asks for it, so that an "Expect: 100-continue" client gets its interim reply first.
class Request {
public:
    virtual ~Request() = default;

    virtual std::string_view method() const = 0;
    // The request target as sent, path and query string.
    virtual std::string_view target() const = 0;
    // Reads the whole body into memory; fails when the client goes away before the body is
    // complete or sends a malformed one. To be called at most once.
    virtual Result<std::string> readBody() = 0;
};

using Handler = std::function<void(Reply& res, Request& req)>;

namespace http {

// Bytes a reply holds before its status line and headers go out on their own.
inline constexpr std::size_t replyBufferSize = 4096;

// How long a reply waits for a client that reads nothing of it (a paused pager) before the
// client is taken for gone: the rest of that reply is dropped, as for a client that closed
// its connection, and the handler runs on to its end. Only tests give a shorter one.
inline constexpr std::chrono::milliseconds stalledReplyLimit = std::chrono::seconds(60);

// The lexical cleaning of a request path: runs of "/" become one, "." segments are dropped,
// ".." removes itself and the segment before it, a leading "/" is added and a trailing "/"
// that the path had is kept.
std::string cleanPath(std::string_view path);

// The content type of a reply that set none, told by its first bytes.
std::string_view detectContentType(std::string_view firstBytes);

// Routes one request: the exact path "/" (any method, any query string) to root, a path not
// in canonical form to a 301 with the cleaned path, anything else to a 404.
void route(Reply& res, Request& req, const Handler& root);

// Serves the HTTP requests of one connected socket, one after another, until the client
// closes it or the connection can no longer be used; every request goes through route. A
// reply that cannot be written for stalledLimit gives its client up.
void serveConnection(Fd socket, const Handler& root,
                     std::chrono::milliseconds stalledLimit = stalledReplyLimit);

// Opens a listening Unix stream socket at path, mode 0600 whatever the umask, replacing
// whatever socket file is there. A path where another listener answers is left alone and
// refused.
Result<Fd> listenUnix(const std::string& path);

// Accepts connections on listener forever, each served on its own thread. A connection whose
// peer is not root is answered 403 and closed, its request never read. Returns when accepting
// fails for good, after closing the listener and removing the socket file.
void serve(Fd listener, const std::string& path, Handler root,
           std::chrono::milliseconds stalledLimit = stalledReplyLimit);

} // namespace http
} // namespace morl
