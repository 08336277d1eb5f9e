/*
 * Speaks just enough HTTP/1.1 over a Unix socket to send requests and read replies, and builds
 * whole jobs from them. Received bytes wait in one buffer with a read position; each parsing step
 * takes what it needs and reads more only when the buffer runs short. During a body, more is read
 * only once the buffered body bytes are used up, so the time of the last read is the arrival time
 * of every piece handed to a sink.
 */
#include "support/client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/daemon.h"
#include "support/figures.h"

namespace morl::bench {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

Connection::Connection(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    // The address starts zeroed and at most one byte less than its size is copied, so the path
    // stays terminated.
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close may change it. The descriptor is closed by hand since
        // the destructor doesn't run when a constructor throws.
        int err = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot connect to " + socketPath + ": " + std::strerror(err));
    }
}

Connection::~Connection() {
    ::close(fd_);
}

void Connection::sendRequest(std::string_view method, std::string_view body, bool close) {
    std::string head(method);
    head += " / HTTP/1.1\r\nHost: morl\r\n";
    if (close)
        head += "Connection: close\r\n";
    // A POST states its length even when the body is empty, so the receiver knows that nothing
    // follows the head.
    if (method == "POST" || !body.empty())
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    // Head and body go out as two pieces of one message, which spares joining them. iovec has no
    // const form; sendmsg only reads the bytes, so the const_cast changes nothing.
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int next = 0;
    while (next < 2) {
        msghdr message{};
        message.msg_iov = &parts[next];
        message.msg_iovlen = static_cast<std::size_t>(2 - next);
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, reported below,
        // instead of a SIGPIPE that would end the benchmark.
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("cannot send a request: ") + std::strerror(errno));
        auto left = static_cast<std::size_t>(n);
        // Skips the pieces sent in full, then moves the next one forward by the rest. With a head
        // of 60 bytes, a body of 100 and 80 sent, left drops to 20, and the body goes on from byte
        // 20 with 80 to go. An empty body counts as sent along with the head, which ends the loop.
        while (next < 2 && left >= parts[next].iov_len)
            left -= parts[next++].iov_len;
        if (next < 2) {
            parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
            parts[next].iov_len -= left;
        }
    }
}

bool Connection::fill() {
    // Space is reclaimed only when everything has been taken. This moves start_ back to 0, so
    // callers must not carry an offset or a view of the buffer across a call.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Taken straight after read returns, before the copy into the buffer, so that the client's
        // own work doesn't count as latency.
        lastRead_ = monotonicNanoseconds();
        // A failed read gives false just as the end of the connection does.
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

void Connection::takeBody(std::size_t n, Reply& reply, const BodySink& sink) {
    // substr cuts n down to what is buffered, so callers work out the bytes taken from how far
    // start_ moved. The piece points into the buffer: a sink must copy whatever it wants to keep.
    std::string_view piece = std::string_view(buffer_).substr(start_, n);
    if (sink)
        sink(piece, lastRead_);
    else
        reply.body.append(piece);
    start_ += piece.size();
}

Reply Connection::readReply(const BodySink& sink) {
    Reply reply;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n", start_)) == std::string::npos)
        if (!fill())
            throw std::runtime_error("the connection ended before a reply");
    std::string_view head = std::string_view(buffer_).substr(start_, headEnd - start_);
    // head still points at the bytes before start_; it stays valid because nothing below reads
    // more until the header lines are done.
    start_ = headEnd + 4;
    if (head.size() < 12 || !head.starts_with("HTTP/1."))
        throw std::runtime_error("not an HTTP reply: " + std::string(head.substr(0, 80)));
    // In "HTTP/1.1 200 OK" the status code is the three characters from index 9, which is why a
    // head shorter than 12 was refused.
    reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());

    long long length = -1;
    bool chunked = false;
    // at stands on the line break before a header line, so the first round skips the status line.
    // The head was cut before its closing blank line, so the last header finds no further break
    // and ends the loop.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        std::size_t end = head.find("\r\n", at + 2);
        std::string_view line = head.substr(
            at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (equalsIgnoringCase(name, "content-length"))
                length = std::atoll(std::string(value).c_str());
            else if (equalsIgnoringCase(name, "transfer-encoding") &&
                     equalsIgnoringCase(value, "chunked"))
                chunked = true;
        }
        at = end;
    }

    // An interim 100 reply has no body; the real reply follows it on the same connection.
    if (reply.status == 100)
        return readReply(sink);
    // Chunked framing is tested first and so wins over a Content-Length.
    if (chunked) {
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n", start_)) == std::string::npos)
                if (!fill())
                    throw std::runtime_error("the connection ended inside a chunked reply");
            // Parsing stops at the first character that is no hex digit, so "1a\r\n" gives 26 and
            // an extension after the size is passed over.
            std::size_t size = std::strtoull(buffer_.c_str() + start_, nullptr, 16);
            start_ = lineEnd + 2;
            if (size == 0) {
                while (buffer_.size() - start_ < 2)
                    if (!fill())
                        throw std::runtime_error("the connection ended after the last chunk");
                start_ += 2;
                return reply;
            }
            // A chunk may span several reads; each piece goes on as soon as it is there, which
            // keeps streamed output timely.
            while (size > 0) {
                if (start_ == buffer_.size() && !fill())
                    throw std::runtime_error("the connection ended inside a chunk");
                std::size_t before = start_;
                takeBody(size, reply, sink);
                size -= start_ - before;
            }
            // The line break that closes a chunk can itself be split between two reads.
            while (buffer_.size() - start_ < 2)
                if (!fill())
                    throw std::runtime_error("the connection ended after a chunk");
            start_ += 2;
        }
    }
    // Zero is a valid length and returns at once with an empty body; -1 means that no length was
    // given.
    if (length >= 0) {
        auto left = static_cast<std::size_t>(length);
        while (left > 0) {
            if (start_ == buffer_.size() && !fill())
                throw std::runtime_error("the connection ended inside a reply");
            std::size_t before = start_;
            takeBody(left, reply, sink);
            left -= start_ - before;
        }
        return reply;
    }
    // Delimited by the end of the connection.
    for (;;) {
        takeBody(buffer_.size() - start_, reply, sink);
        if (!fill())
            return reply;
    }
}

Reply Connection::post(std::string_view body, const BodySink& sink) {
    sendRequest("POST", body);
    return readReply(sink);
}

// The request carries "Connection: close", so a reply without a length or chunks can still be
// delimited by the server closing.
Reply post(const std::string& socketPath, std::string_view body, const BodySink& sink) {
    Connection connection(socketPath);
    connection.sendRequest("POST", body, true);
    return connection.readReply(sink);
}

void expectIn(const std::string& reply, std::string_view text) {
    if (reply.find(text) == std::string::npos)
        throw std::runtime_error("expected \"" + std::string(text) + "\" in the reply, got:\n" +
                                 reply.substr(reply.size() > 2000 ? reply.size() - 2000 : 0));
}

// Each step waits for its reply before the next is sent, and a missing confirmation throws, so
// later documents are not sent after a refused one.
Reply runJob(const std::string& socketPath, const std::string& project, std::string_view data,
             const BodySink& sink) {
    Connection connection(socketPath);
    expectIn(connection.post(beginDocument(project)).body,
             "Provisioning started for " + project + "\n");
    if (!data.empty())
        expectIn(connection.post(data).body, "Data accepted\n");
    // The verdict is the last line; with a sink only the end of the body is kept to check it.
    std::string tail;
    // Trimming waits until more than 8192 bytes have gathered, then keeps the last 4096, so a long
    // stream doesn't shift the string on every piece. At 8200 bytes, 4104 are dropped.
    BodySink keepTail = [&](std::string_view bytes, long long arrived) {
        sink(bytes, arrived);
        tail.append(bytes);
        if (tail.size() > 8192)
            tail.erase(0, tail.size() - 4096);
    };
    // Without a sink an empty function is passed, which makes readReply collect the body in
    // end.body for the check below.
    Reply end = connection.post(endDocument(project), sink ? keepTail : BodySink());
    expectIn(sink ? tail : end.body, "[morl] Provisioning succeeded for " + project + "\n");
    return end;
}

} // namespace morl::bench
