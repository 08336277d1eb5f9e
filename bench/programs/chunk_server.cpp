// The floor of the chunks benchmark: a minimal Boost.Beast server on a Unix socket, built as
// the daemon serves (synchronous, one thread per connection), that reads each request whole
// and answers it with the daemon's reply to a data chunk, doing nothing else.
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

void serve(Socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::beast::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec)
            return;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(req.keep_alive());
        res.body() = "Data accepted\n";
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !res.keep_alive())
            return;
    }
}

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    asio::io_context io;
    ::unlink(argv[1]);
    asio::local::stream_protocol::acceptor acceptor(io, {argv[1]});
    for (;;)
        std::thread(serve, acceptor.accept()).detach();
}
