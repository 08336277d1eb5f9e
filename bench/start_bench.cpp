// How long morld takes from its exec to a socket that accepts connections, beside a tiny
// program that does socket, bind and listen and nothing else. Both are started the same way
// by a probe inside a private mount namespace (where /var/run/morl.sock is the daemon's own):
// the clock starts before posix_spawn and stops when a connect to the program's socket
// succeeds; the probe waits for the socket file with inotify and then tries to connect,
// yielding the processor between tries, so that it takes little from the program it waits
// for. The two alternate, the order changing each round.
//
// Usage: start_bench [--rounds R]   (as root)

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/figures.h"

extern char** environ;

namespace {

using namespace morl::bench;

constexpr double goal = 5.0;

// One start: exec to accepting, in seconds. dir/name is the socket the program binds.
double startSeconds(const std::vector<std::string>& command, const std::string& dir,
                    const std::string& name) {
    std::string path = dir + "/" + name;
    ::unlink(path.c_str());
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0)
        throw std::runtime_error("inotify failed");
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    double start = wallSeconds();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + command.front());
    for (bool created = false; !created;) {
        alignas(inotify_event) char events[4096];
        ssize_t n = ::read(watch, events, sizeof events);
        if (n <= 0)
            throw std::runtime_error("inotify read failed");
        for (char* at = events; at < events + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len > 0 && name == event->name)
                created = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    // Bound, perhaps not listening yet.
    while (!canConnect(path))
        ::sched_yield();
    double seconds = wallSeconds() - start;
    ::close(watch);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

// Inside the namespace: alternates the two starts and prints one line per start.
int probe(int rounds) {
    const std::vector<std::string> morld = {morldBinary()};
    const std::vector<std::string> floor = {LISTEN_FLOOR, "/run/floor.sock"};
    for (int round = -1; round < rounds; ++round) { // round -1 warms up
        for (int turn = 0; turn < 2; ++turn) {
            bool morldTurn = (turn == 0) == (round % 2 == 0);
            double s = morldTurn ? startSeconds(morld, "/run", "morl.sock")
                                 : startSeconds(floor, "/run", "floor.sock");
            if (round >= 0)
                std::printf("%s %.9f\n", morldTurn ? "morld" : "floor", s);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool inside = takeFlag(argc, argv, "probe");
    int rounds = static_cast<int>(takeOption(argc, argv, "rounds", 50));
    if (argc > 1 || rounds < 1) {
        std::fprintf(stderr, "usage: start_bench [--rounds R]\n");
        return 2;
    }
    try {
        if (inside)
            return probe(rounds);
        double loadBefore = loadAverage();
        Daemon daemon;
        std::string self = "/proc/self/exe";
        char path[4096];
        ssize_t n = ::readlink(self.c_str(), path, sizeof path - 1);
        if (n <= 0)
            throw std::runtime_error("cannot find the benchmark's own path");
        std::istringstream out(daemon.runInstead({std::string(path, static_cast<std::size_t>(n)),
                                                  "--probe", "--rounds", std::to_string(rounds)}));
        std::vector<double> morld, floor;
        std::string which;
        double seconds;
        while (out >> which >> seconds)
            (which == "morld" ? morld : floor).push_back(seconds);
        if (morld.size() != static_cast<std::size_t>(rounds) || floor.size() != morld.size())
            throw std::runtime_error("the probe reported too few starts");
        double ratio = median(morld) / median(floor);
        std::printf("start rounds=%d morld_median_ms=%.3f morld_min_ms=%.3f morld_max_ms=%.3f "
                    "floor_median_ms=%.3f floor_min_ms=%.3f floor_max_ms=%.3f ratio=%.3f "
                    "load_before=%.2f load_after=%.2f\n",
                    rounds, median(morld) * 1e3, lowest(morld) * 1e3, highest(morld) * 1e3,
                    median(floor) * 1e3, lowest(floor) * 1e3, highest(floor) * 1e3, ratio,
                    loadBefore, loadAverage());
        printRow("start: exec to accepting", formatSeconds(median(morld)),
                 formatSeconds(median(floor)), formatRatio(ratio), "within 5x", ratio <= goal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
