/*
 * Talks HTTP/1.1 to the daemon over a local stream socket, turning failures into Error values
 * worded for the user. A connection is opened first; post then sends a request and reads the whole
 * reply, while readStreamed sends nothing itself and expects a request to have gone out through
 * send. Both ways of reading share the connection's buffer, because a read may take in more bytes
 * than the parser uses at once and the next read must find them.
 */
#include "connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/syserror.h"
#include "text.h"

namespace morl::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// System errors in the daemon's lower-case wording; other errors (a broken reply) as Beast
// words them.
std::string describe(const boost::system::error_code& ec) {
    // partial_message is a close in the middle of a reply; for the user it is the same event as a
    // close between messages.
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message)
        return "the daemon closed the connection";
    if (ec.category() == boost::system::system_category())
        return errnoText(ec.value());
    return ec.message();
}

} // namespace

struct Connection::Impl {
    asio::io_context io;
    asio::local::stream_protocol::socket socket{io};
    beast::flat_buffer buffer;
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to destroy it.
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const std::string& socketPath) {
    std::unique_ptr<Connection> connection(new Connection);
    boost::system::error_code ec;
    connection->impl_->socket.connect(asio::local::stream_protocol::endpoint(socketPath), ec);
    if (!ec)
        return connection;
    std::string text = "cannot reach the daemon at " + socketPath + ": " + describe(ec);
    if (ec == boost::system::errc::connection_refused)
        text += " (the daemon is not serving it; see: systemctl status morld)";
    else if (ec == boost::system::errc::permission_denied)
        text += " (the socket is root's: run morl as root)";
    // The code is an errno value only in the system category; other errors carry 0, so their
    // numbers cannot be mistaken for one.
    return Error{text, ec.category() == boost::system::system_category() ? ec.value() : 0};
}

Result<void> Connection::send(std::string_view body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "morl");
    req.set(http::field::user_agent, "morl/" MORL_VERSION);
    req.set(http::field::content_type, "application/yaml");
    req.body().assign(body);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(impl_->socket, req, ec);
    if (ec)
        return Error{"sending to the daemon: " + describe(ec)};
    return {};
}

Result<Connection::Reply> Connection::post(std::string_view body) {
    if (Result<void> r = send(body); !r)
        return r.error();
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default limit, which would make a long reply fail.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec)
        return Error{"reading the daemon's reply: " + describe(ec)};
    return Reply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

Result<int> Connection::readStreamed(const std::function<void(int, std::string_view)>& onLine) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(impl_->socket, impl_->buffer, parser, ec);
    if (ec)
        return Error{"reading the daemon's reply: " + describe(ec)};
    const int status = static_cast<int>(parser.get().result_int());

    // A line longer than the daemon writes is cut as the daemon cuts a script's: a reply is
    // followed with bounded memory and constant work per byte.
    LineCutter lines;
    auto hand = [&](std::string_view line) { onLine(status, line); };
    char chunk[65536];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        http::read_some(impl_->socket, impl_->buffer, parser, ec);
        // need_buffer only says that chunk is full, so it is cleared and the loop offers the
        // buffer again. The parser leaves in size the room not used: 536 left of 65536 means 65000
        // bytes arrived.
        if (ec == http::error::need_buffer)
            ec = {};
        // Taken before the error is tested, so that the bytes received ahead of a broken
        // connection are not lost.
        lines.take(std::string_view(chunk, sizeof chunk - parser.get().body().size), hand);
        if (ec)
            return Error{"reading the daemon's reply: " + describe(ec)};
    }
    lines.finish(hand);
    return status;
}

} // namespace morl::client
