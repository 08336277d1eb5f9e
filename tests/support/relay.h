#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morl::testing {

// A Unix socket that passes every connection on to another socket, byte for byte, and can hold
// a connection at a chosen point of what its client sends: a test then knows exactly how far
// a client got, without any timing.
class Relay {
public:
    Relay(std::string listenPath, std::string targetPath);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    const std::string& path() const { return listenPath_; }

    // The next time a client's bytes complete marker, the bytes read with it (and everything
    // after them) are held back on that connection; the daemon's side keeps flowing.
    void holdAt(std::string marker);
    // Waits until a connection is held (true), or a connection closed while the marker was still
    // awaited (false: the client ended without sending it).
    bool waitHeld();
    // Passes the held bytes on and lets the connection flow again.
    void release();
    // Closes the held connection on both sides instead.
    void drop();

private:
    enum class Hold { none, armed, held, released, dropped };

    void acceptLoop();
    void serve(int client);

    std::string listenPath_;
    std::string targetPath_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};   // readable once the relay is being destroyed
    int resume_[2] = {-1, -1}; // readable once the held connection may go on
    std::mutex mutex_;
    std::condition_variable changed_;
    Hold hold_ = Hold::none;
    bool closedUnheld_ = false;
    std::string marker_;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

} // namespace morl::testing
