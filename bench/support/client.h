#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morl::bench {

// A reply as the benchmarks need it: status and body (unless the body went to a callback).
struct Reply {
    int status = 0;
    std::string body;
};

// Body bytes of a reply as they arrive, each piece with the CLOCK_MONOTONIC time in
// nanoseconds at which the read that brought it returned.
using BodySink = std::function<void(std::string_view bytes, long long arrived)>;

// One client connection to a Unix socket, speaking HTTP/1.1 by hand: requests are written
// with one send where they fit, replies are read with a small parser of the status line,
// Content-Length and chunked bodies, so that the client's own cost stays small and the same
// for every server it is set against.
class Connection {
public:
    explicit Connection(const std::string& socketPath);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request; the body is sent as it is, without a copy.
    void sendRequest(std::string_view method, std::string_view body, bool close = false);
    // Reads one reply. With a sink, body bytes go to it as they arrive instead of into the
    // reply.
    Reply readReply(const BodySink& sink = {});
    // A POST on this connection, kept open.
    Reply post(std::string_view body, const BodySink& sink = {});

private:
    // Reads more bytes into the buffer; false at the end of the connection.
    bool fill();
    // Takes n bytes of body (or fewer, those buffered) and hands them on.
    void takeBody(std::size_t n, Reply& reply, const BodySink& sink);

    int fd_ = -1;
    std::string buffer_; // read, not yet taken
    std::size_t start_ = 0;
    long long lastRead_ = 0;
};

// One POST on a connection of its own, closed afterwards; returns the reply.
Reply post(const std::string& socketPath, std::string_view body, const BodySink& sink = {});

// Throws unless text stands in reply; the message shows the reply's end.
void expectIn(const std::string& reply, std::string_view text);

// A whole job on one connection, as a client sends it: begin, the data as one chunk (none
// when empty), end. The end's streamed body goes to sink when given; returns the reply of the
// end, whose body is kept only without a sink. Throws unless the job succeeded.
Reply runJob(const std::string& socketPath, const std::string& project, std::string_view data,
             const BodySink& sink = {});

} // namespace morl::bench
