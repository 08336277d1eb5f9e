#include "http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/fd.h"
#include "base/log.h"
#include "base/syserror.h"
#include "model/control.h"

namespace morl::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// A request body held in memory as it arrives, with one byte to spare, so that a data chunk
// moved into the job's buffer takes its line feed without being moved again. A body that
// grows by doubling is copied at each step and, at the last one, stands twice in memory; so
// a declared Content-Length is trusted once a quarter of it has arrived, and the body then
// grows to its full length in one step. A header alone never sizes an allocation, and a body
// the handler left unread is dropped as it arrives.
struct RequestBody {
    struct value_type {
        std::string text;
        bool discard = false;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            declared_ = length.value_or(0);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t size = beast::buffer_bytes(buffers);
            if (body_.discard)
                return size;
            makeRoom(size);
            for (auto buffer : beast::buffers_range_ref(buffers))
                body_.text.append(static_cast<const char*>(buffer.data()), buffer.size());
            return size;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        void makeRoom(std::size_t more) {
            std::string& text = body_.text;
            std::uint64_t needed = text.size() + more + 1;
            if (needed <= text.capacity())
                return;
            std::uint64_t next = std::max<std::uint64_t>(needed, 2 * text.capacity());
            if (declared_ >= needed && needed >= declared_ / 4)
                next = declared_ + 1;
            text.reserve(static_cast<std::size_t>(next));
        }

        value_type& body_;
        std::uint64_t declared_ = 0;
    };
};

using Parser = bhttp::request_parser<RequestBody>;

// What a connection reads at most in one call; Beast reads no more at a time.
constexpr std::size_t readBufferSize = 64 * 1024;

// Synchronous sockets only need an io_context to exist; one serves every connection. Never
// destroyed: detached connection threads may still use it while the process exits.
asio::io_context& ioContext() {
    static asio::io_context* const context = new asio::io_context;
    return *context;
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// The reply stream of one request on a connection. Bytes collect in a buffer; the status line
// and headers go out when the buffer overflows, at a flush, or at finish. A reply committed
// early is sent with chunked transfer encoding (HTTP/1.1) or delimited by closing the
// connection (HTTP/1.0); one committed at finish carries a Content-Length.
class ConnectionReply final : public Reply {
public:
    ConnectionReply(Socket& socket, unsigned version, bool head, bool keepAlive,
                    std::chrono::milliseconds stalledLimit)
        : socket_(socket), head_(head), keepAlive_(keepAlive), stalledLimit_(stalledLimit) {
        header_.version(version);
    }

    void setStatus(int code) override {
        if (!committed_) {
            status_ = code;
            statusSet_ = true;
        }
    }
    // Headers are fixed by the first write or status: a later change, such as a script's
    // content type after an earlier line of the run, does not relabel what was written.
    void setHeader(std::string_view name, std::string_view value) override {
        if (!committed_ && !statusSet_ && !wrote_)
            header_.set(beast::string_view(name.data(), name.size()),
                        beast::string_view(value.data(), value.size()));
    }
    void write(std::string_view bytes) override {
        wrote_ = true;
        pending_.append(bytes);
        if (pending_.size() > replyBufferSize) {
            commit(true);
            sendPending();
        }
    }
    void flush() override {
        commit(true);
        sendPending();
    }
    bool canFlush() const override { return true; }
    // A closed peer of a Unix stream socket shows as a hang-up; one that only shut down its
    // sending side shows as the end of its input and still reads the reply.
    bool clientClosed() const override {
        if (broken_)
            return true;
        pollfd peer{socket_.native_handle(), 0, 0};
        int n;
        while ((n = ::poll(&peer, 1, 0)) < 0 && errno == EINTR) {
        }
        return n == 1 && (peer.revents & (POLLHUP | POLLERR)) != 0;
    }

    // Asks for the connection to be closed after this reply; effective before the commit.
    void closeAfter() {
        if (!committed_)
            keepAlive_ = false;
    }
    // Whether the connection can carry another request after this reply.
    bool reusable() const { return keepAlive_ && !broken_; }

    // Completes the reply: the whole of it with a Content-Length when nothing went out yet,
    // otherwise the rest of the body and the last chunk.
    void finish() {
        if (!committed_) {
            commit(false);
            sendPending();
            return;
        }
        sendPending();
        if (chunked_ && !head_)
            send("0\r\n\r\n");
    }

private:
    void commit(bool streaming) {
        if (committed_)
            return;
        committed_ = true;
        header_.result(static_cast<unsigned>(status_));
        if (header_.find(bhttp::field::content_type) == header_.end() && !pending_.empty())
            header_.set(bhttp::field::content_type,
                        std::string(detectContentType(pending_.substr(0, 512))));
        if (!streaming) {
            header_.set(bhttp::field::content_length, std::to_string(pending_.size()));
        } else if (header_.version() >= 11) {
            header_.set(bhttp::field::transfer_encoding, "chunked");
            chunked_ = true;
        } else {
            keepAlive_ = false; // an HTTP/1.0 client learns where the body ends by the close
        }
        header_.keep_alive(keepAlive_);
        // Written as Beast writes a header to a stream, without the stream.
        bhttp::fields::writer serialised(header_, header_.version(), header_.result_int());
        std::string head = beast::buffers_to_string(serialised.get());
        if (!streaming && !head_) {
            head += pending_;
            pending_.clear();
        }
        send(head);
    }

    void sendPending() {
        if (pending_.empty())
            return;
        if (head_) {
            pending_.clear();
            return;
        }
        if (chunked_) {
            char size[32];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
            pending_.insert(0, size, static_cast<std::size_t>(n));
            pending_ += "\r\n";
        }
        send(pending_);
        pending_.clear();
    }

    // A client that went away, or that has read nothing for the stalled limit, makes every
    // later write a no-op; the handling runs on. The limit counts from the last byte the
    // client took, so a slow reader is never cut off.
    void send(std::string_view bytes) {
        int fd = socket_.native_handle();
        while (!broken_ && !bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                if (roomWithin(fd, stalledLimit_))
                    continue;
                logLine("Client has read nothing of its reply for " + describe(stalledLimit_) +
                        ": taken for gone, the rest of its reply is dropped");
            }
            broken_ = true;
        }
    }

    // Waits until the socket takes bytes again (or has an error, which the next send tells);
    // false when limit passed first.
    static bool roomWithin(int fd, std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd room{fd, POLLOUT, 0};
            int n = ::poll(&room, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0;
        }
    }

    static std::string describe(std::chrono::milliseconds limit) {
        if (limit.count() % 1000 == 0)
            return std::to_string(limit.count() / 1000) + " s";
        return std::to_string(limit.count()) + " ms";
    }

    Socket& socket_;
    bhttp::response<bhttp::empty_body> header_;
    int status_ = 200;
    bool head_;
    bool keepAlive_;
    bool committed_ = false;
    bool statusSet_ = false;
    bool wrote_ = false;
    bool chunked_ = false;
    bool broken_ = false;
    std::chrono::milliseconds stalledLimit_;
    std::string pending_;
};

// A request whose header has been read; its body stays on the connection until asked for.
class ConnectionRequest final : public Request {
public:
    ConnectionRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser)
        : socket_(socket), buffer_(buffer), parser_(parser) {}

    std::string_view method() const override { return view(parser_.get().method_string()); }
    std::string_view target() const override { return view(parser_.get().target()); }

    Result<std::string> readBody() override {
        if (!parser_.is_done()) {
            if (expectsContinue()) {
                beast::error_code ec;
                asio::write(socket_, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
                continueSent_ = true;
            }
            beast::error_code ec;
            bhttp::read(socket_, buffer_, parser_, ec);
            if (ec) {
                failed_ = true;
                return Error{ec.message()};
            }
        }
        return std::move(parser_.get().body().text);
    }

    bool bodyDone() const { return parser_.is_done(); }
    bool failed() const { return failed_; }
    // The client waits for an interim reply that it never got: its body may never come.
    bool awaitingContinue() const { return expectsContinue() && !continueSent_; }

private:
    bool expectsContinue() const {
        const auto& req = parser_.get();
        return req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
    }

    Socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool continueSent_ = false;
    bool failed_ = false;
};

bool isTemporaryAcceptError(int err) {
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

// The system's maximum backlog, read close-on-exec like every descriptor of the daemon.
int listenBacklog() {
    Fd file(::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    if (file.valid() && ::read(file.get(), text, sizeof text - 1) > 0) {
        int value = std::atoi(text);
        if (value > 0)
            return value;
    }
    return SOMAXCONN;
}

// Whether a listener is at address: a connection is accepted, or would be but for a full
// backlog. Refused connections, a missing path and a path that is no socket mean nobody.
bool answersAt(const sockaddr_un& address, socklen_t length) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid())
        return false;
    int result;
    do {
        result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    return result == 0 || errno == EAGAIN;
}

Error listenError(const std::string& path, const char* call, int err) {
    return Error{"listen unix " + path + ": " + call + ": " + errnoText(err), err};
}

std::string describeException(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Handles one request read from the connection. Returns whether the connection can carry
// another one.
bool serveRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser, const Handler& root,
                  std::chrono::milliseconds stalledLimit) {
    const auto& head = parser.get();
    ConnectionReply res(socket, head.version(), head.method() == bhttp::verb::head,
                        head.keep_alive(), stalledLimit);
    ConnectionRequest req(socket, buffer, parser);
    route(res, req, root);
    if (req.failed() || (!req.bodyDone() && req.awaitingContinue()))
        res.closeAfter();
    res.finish();
    if (!res.reusable() || req.failed() || (!req.bodyDone() && req.awaitingContinue()))
        return false;
    if (!req.bodyDone()) {
        // The handler left the body unread: drop it to reach the next request.
        parser.get().body().discard = true;
        beast::error_code ec;
        bhttp::read(socket, buffer, parser, ec);
        if (ec)
            return false;
    }
    return true;
}

// Whoever posts a job runs entity scripts as root: only root may. A connection of anyone
// else gets a 403 before anything of its request is read. The reply is sent and the sending
// side shut, then the client is given a moment to read it and close first: closing at once
// could fail a client still sending its request before it has read the reply.
bool admitted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        logLine("Connection refused: its peer is unknown: " + errnoText(errno));
    else if (peer.uid == 0)
        return true;
    else
        logLine("Connection of uid " + std::to_string(peer.uid) + " (pid " +
                std::to_string(peer.pid) + ") refused: only root may use the control socket");
    std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(forbiddenReply.size()) + "\r\n\r\n";
    reply += forbiddenReply;
    std::string_view rest = reply;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // a full buffer of a client that sends and never reads: closed
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    pollfd closing{fd, POLLRDHUP, 0};
    while (::poll(&closing, 1, 1000) < 0 && errno == EINTR) {
    }
    return false;
}

void sendBadRequest(Socket& socket) {
    static constexpr std::string_view reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(reply.data(), reply.size()), ec);
}

} // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string clean;
    for (std::string_view segment : segments) {
        clean += '/';
        clean += segment;
    }
    if (clean.empty())
        return "/";
    if (!path.empty() && path.back() == '/')
        clean += '/';
    return clean;
}

std::string_view detectContentType(std::string_view firstBytes) {
    for (unsigned char c : firstBytes) {
        bool control =
            c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
        if (control)
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

void route(Reply& res, Request& req, const Handler& root) {
    std::string_view target = req.target();
    std::size_t mark = target.find('?');
    std::string_view path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    if (path == "/") {
        root(res, req);
        return;
    }
    std::string clean = cleanPath(path);
    if (clean != path) {
        if (!query.empty())
            clean.append("?").append(query);
        res.setHeader("Location", clean);
        res.setStatus(301);
        return;
    }
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setStatus(404);
    res.write("404 page not found\n");
}

void serveConnection(Fd socketFd, const Handler& root, std::chrono::milliseconds stalledLimit) {
    Socket socket(ioContext());
    beast::error_code ec;
    socket.assign(asio::local::stream_protocol(), socketFd.get(), ec);
    if (ec) {
        logLine("http: cannot serve connection: " + ec.message());
        return; // the descriptor is still ours, and closed here
    }
    socketFd.release(); // the socket owns it now
    // Room for a whole small request, and for as much of a big body as one read takes, from
    // the start: a buffer that grows from nothing reads a request of a few kilobytes 512
    // bytes at a time.
    beast::flat_buffer buffer;
    buffer.reserve(readBufferSize);
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);
        bhttp::read_header(socket, buffer, parser, ec);
        if (ec) {
            bool clientLeft = ec == bhttp::error::end_of_stream ||
                              ec == bhttp::error::partial_message || ec == asio::error::eof ||
                              ec == asio::error::connection_reset;
            if (!clientLeft)
                sendBadRequest(socket);
            return;
        }
        try {
            if (!serveRequest(socket, buffer, parser, root, stalledLimit))
                return;
        } catch (...) {
            // Contained: only this connection ends, without a complete reply.
            logLine("http: failure while serving a request, connection closed: " +
                    describeException(std::current_exception()));
            return;
        }
    }
}

Result<Fd> listenUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return listenError(path, "bind", ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (answersAt(address, length))
        return Error{"morld: another daemon is serving " + path};
    ::unlink(path.c_str()); // a stale socket file, or something that is no socket
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return listenError(path, "socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return listenError(path, "bind", errno);
    // Root's alone, whatever the umask left. Nobody can connect before listen, so no
    // connection is made while the mode is still the umask's.
    if (::chmod(path.c_str(), 0600) != 0)
        return listenError(path, "chmod", errno);
    if (::listen(fd.get(), listenBacklog()) != 0)
        return listenError(path, "listen", errno);
    return fd;
}

void serve(Fd listener, const std::string& path, Handler root,
           std::chrono::milliseconds stalledLimit) {
    asio::local::stream_protocol::acceptor acceptor(ioContext());
    beast::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), listener.get(), ec);
    if (ec) {
        logLine("http: cannot serve " + path + ": " + ec.message());
        ::unlink(path.c_str());
        return; // the descriptor is still ours, and closed here
    }
    listener.release(); // the acceptor owns it now
    auto handler = std::make_shared<const Handler>(std::move(root));
    std::chrono::milliseconds pause{0};
    for (;;) {
        // Wait for a connection before accepting: a blocked accept would hold a descriptor
        // slot, and with descriptors exhausted an idle daemon would report failures with no
        // client waiting. Any failure of the wait shows again in accept4 below.
        pollfd pending{acceptor.native_handle(), POLLIN, 0};
        while (::poll(&pending, 1, -1) < 0 && errno == EINTR) {
        }
        // accept4 marks the connection close-on-exec atomically, so that no entity script
        // started by another thread inherits it.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            std::string failure =
                "http: accept error: accept unix " + path + ": accept4: " + errnoText(err);
            if (!isTemporaryAcceptError(err)) {
                logLine(failure + "; serving stops");
                break;
            }
            pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(pause * 2, std::chrono::milliseconds(1000));
            logLine(failure + "; retrying in " + std::to_string(pause.count()) + "ms");
            std::this_thread::sleep_for(pause);
            continue;
        }
        pause = std::chrono::milliseconds(0);
        Fd connection(fd);
        try {
            std::thread([fd = connection.get(), handler, stalledLimit] {
                Fd socket(fd);
                if (admitted(socket.get()))
                    serveConnection(std::move(socket), *handler, stalledLimit);
            }).detach();
            connection.release();
        } catch (const std::exception& e) {
            logLine(std::string("http: cannot start a connection thread: ") + e.what());
        }
    }
    acceptor.close(ec);
    ::unlink(path.c_str());
}

} // namespace morl::http
