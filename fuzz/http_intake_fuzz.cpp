// Feeds untrusted bytes, as one client connection, to the HTTP layer and the intake. The
// daemon's paths point at a private folder, so begin and end documents run whole jobs there
// (with no entity scripts installed); nothing may crash, leak or hang.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "daemon/http.h"
#include "daemon/job.h"
#include "daemon/server.h"
#include "daemon/status.h"
#include "daemon/tempdoc.h"
#include "state/paths.h"

namespace {

// The daemon the inputs are served by, made once with paths of its own.
morl::Server* server = nullptr;

// Plays the client: sends the whole input, closes its sending side, and reads replies until
// the server closes, all through one non-blocking socket so that neither side can stall the
// other on a full buffer.
void playClient(int fd, std::string_view input) {
    std::size_t sent = 0;
    bool shutDown = false;
    char sink[65536];
    for (;;) {
        if (sent == input.size() && !shutDown) {
            ::shutdown(fd, SHUT_WR);
            shutDown = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shutDown ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            std::abort();
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = input.size(); // the server went away; stop sending
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when the machine has /dev/shm: every end document syncs a state file.
    std::string pattern = "/dev/shm/morl-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        pattern = (std::filesystem::temp_directory_path() / "morl-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
    }
    static const std::string root = pattern;
    std::atexit([] { std::filesystem::remove_all(root); });
    morl::Paths paths;
    paths.socketPath = root + "/morl.sock";
    paths.entitiesDir = root + "/entities/";
    paths.stateDir = root + "/state/";
    paths.machineIDFile = root + "/machine-id";
    std::ofstream(paths.machineIDFile) << "0123456789abcdef0123456789abcdef\n";
    ::mkdir(paths.entitiesDir.c_str(), 0755);
    // Lives as long as the process, as the daemon's own objects do.
    static morl::Job job;
    static morl::JobStatus status;
    server = new morl::Server(paths, morl::tempDocDir(std::getenv("TMPDIR")), job, status);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::thread client([fd = ends[0], input] { playClient(fd, input); });
    morl::http::serveConnection(morl::Fd(ends[1]), [](morl::Reply& res, morl::Request& req) {
        server->defaultRoute(res, req);
    });
    client.join();
    ::close(ends[0]);
    return 0;
}
