#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morl::client {

// One HTTP/1.1 connection to the daemon's control socket. Requests go one after another; the
// reply to each is read before the next is sent.
class Connection {
public:
    // Connects; the error says that the daemon cannot be reached, and why, with a hint at the
    // way out for the usual causes, and carries the errno of a failed connect (0 for other
    // failures).
    static Result<std::unique_ptr<Connection>> open(const std::string& socketPath);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct Reply {
        int status = 0;
        std::string body;
    };

    // POSTs body to "/" and reads the whole reply.
    Result<Reply> post(std::string_view body);

    // POSTs body to "/" without reading the reply; readStreamed reads it.
    Result<void> send(std::string_view body);

    // Reads the reply to what send sent and hands its body to onLine line by line (without the
    // line feed), with the reply's status, as soon as each line has arrived; a last line
    // without a line feed is handed on too. Returns the status; fails when the connection ends
    // before the reply is complete, after handing on every whole line that arrived.
    Result<int> readStreamed(const std::function<void(int status, std::string_view line)>& onLine);

private:
    Connection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace morl::client
