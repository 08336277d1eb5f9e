#pragma once

#include <string_view>

namespace morl {

// The reply of one HTTP request. Nothing reaches the client until the first flush, the end
// of the handler, or more bytes than fit one buffer: then the status line and headers are
// committed, and later status or header changes have no effect. Failures to reach a departed
// client are swallowed: callers never consult them.
class Reply {
public:
    virtual ~Reply() = default;

    // Sets the status code; effective only before the reply is committed.
    virtual void setStatus(int code) = 0;
    // Sets a header field, replacing an earlier value; effective only while nothing has been
    // written and no status set.
    virtual void setHeader(std::string_view name, std::string_view value) = 0;
    // Appends bytes to the body.
    virtual void write(std::string_view bytes) = 0;
    // Sends everything written so far through to the client.
    virtual void flush() = 0;
    // Whether this reply can be flushed before its handler ends (streamed).
    virtual bool canFlush() const = 0;
    // Whether the client has closed its connection, so that nobody will read this reply. A
    // client that only ended its sending side still reads it. A reply that cannot tell says no.
    virtual bool clientClosed() const { return false; }
};

} // namespace morl
