/*
 * Relays each connection on a thread of its own, started by the acceptor thread, while the test
 * steers them through hold_, guarded by mutex_. holdAt arms the marker, the serving thread that
 * finds it sets held and wakes waitHeld, and release or drop records the outcome and writes a byte
 * to resume_ to wake that thread's poll. Call holdAt before the client can send the marker, since
 * bytes passed on earlier are not searched.
 */
#include "support/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace morl::testing {

namespace {

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the test.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Relay::Relay(std::string listenPath, std::string targetPath)
    : listenPath_(std::move(listenPath)), targetPath_(std::move(targetPath)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(resume_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(listenPath_);
    ::unlink(listenPath_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("relay cannot listen on " + listenPath_);
    // Started last, as the new thread uses the listener and the stop pipe at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

Relay::~Relay() {
    (void)!::write(stop_[1], "x", 1);
    // Nobody reads the stop byte, so the pipe stays readable and wakes every poll. The acceptor is
    // joined first because it alone appends to connections_; after that the vector can be walked.
    acceptor_.join();
    for (std::thread& t : connections_)
        t.join();
    ::close(listener_);
    ::unlink(listenPath_.c_str());
    for (int fd : {stop_[0], stop_[1], resume_[0], resume_[1]})
        ::close(fd);
}

void Relay::holdAt(std::string marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    marker_ = std::move(marker);
    hold_ = Hold::armed;
    // A close seen in an earlier round must not end the next waitHeld.
    closedUnheld_ = false;
}

bool Relay::waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return hold_ == Hold::held || closedUnheld_; });
    return hold_ == Hold::held;
}

void Relay::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the byte is written, so the serving thread finds the outcome when it wakes. Call
    // this or drop only while a connection is held: an unclaimed byte would stay in the pipe and
    // end the next hold at once.
    hold_ = Hold::released;
    (void)!::write(resume_[1], "x", 1);
}

void Relay::drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = Hold::dropped;
    (void)!::write(resume_[1], "x", 1);
}

void Relay::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            connections_.emplace_back([this, client] { serve(client); });
    }
}

// Passes bytes both ways until either side closes or the relay stops; client bytes that
// complete the marker are held until release or drop.
void Relay::serve(int client) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(targetPath_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    std::string seen; // the client's bytes so far, while a marker is armed
    std::string held;
    bool holding = false;
    char buffer[65536];
    for (bool open = true; open;) {
        // poll ignores negative descriptors. While holding, the client is not read, so its later
        // bytes wait in the socket; resume_ is watched by the holding connection alone.
        pollfd fds[4] = {{holding ? -1 : client, POLLIN, 0},
                         {server, POLLIN, 0},
                         {stop_[0], POLLIN, 0},
                         {holding ? resume_[0] : -1, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        if (fds[3].revents != 0) {
            char token;
            (void)!::read(resume_[0], &token, 1);
            std::lock_guard<std::mutex> lock(mutex_);
            holding = false;
            if (hold_ == Hold::dropped)
                break;
            open = sendAll(server, held.data(), held.size());
            held.clear();
            continue;
        }
        if (fds[1].revents != 0) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            open = n > 0 && sendAll(client, buffer, static_cast<std::size_t>(n));
        }
        if (open && fds[0].revents != 0) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            std::string_view got(buffer, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            if (hold_ == Hold::armed) {
                // Joins reads, so a marker split between two is found. With marker "END" and reads
                // "xE" and "ND", the first has already gone to the server and only "ND" is held.
                seen.append(got);
                if (seen.find(marker_) != std::string::npos) {
                    hold_ = Hold::held;
                    holding = true;
                    held.assign(got);
                    changed_.notify_all();
                    continue;
                }
            }
            open = sendAll(server, got.data(), got.size());
        }
    }
    ::close(server);
    ::close(client);
    std::lock_guard<std::mutex> lock(mutex_);
    // Still armed means no connection reached the marker, so waitHeld must stop waiting.
    if (hold_ == Hold::armed) {
        closedUnheld_ = true;
        changed_.notify_all();
    }
}

} // namespace morl::testing
