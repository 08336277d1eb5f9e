// How fast the daemon answers a request it refuses (a GET, wrong method) while another
// client's run holds the job lock and keeps starting entity programs, beside the same with
// the daemon idle. Each request goes on a connection of its own, as a stray client's would,
// and is timed from connect to the last byte of its reply; requests follow each other 1 ms
// apart. The run is a job of N creates of a trivial compiled entity; only requests that end
// while its reply is still streaming count. Rounds alternate: idle, then during a run.
//
// Usage: intake_bench [--rounds R] [--documents N]   (as root)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"

namespace {

using namespace morl::bench;

constexpr double goalSeconds = 5e-3;

std::string documents(int count) {
    std::string data;
    for (int i = 0; i < count; ++i)
        data +=
            (i ? "---\n" : "") + std::string("kind: echo\nid: entity-") + std::to_string(i) + "\n";
    return data;
}

// One refused request on a connection of its own; returns its seconds.
double refused(const std::string& socketPath) {
    double start = wallSeconds();
    Connection connection(socketPath);
    connection.sendRequest("GET", "", true);
    Reply reply = connection.readReply();
    double seconds = wallSeconds() - start;
    if (reply.status != 503)
        throw std::runtime_error("a GET was answered with " + std::to_string(reply.status));
    return seconds;
}

void breathe() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

int main(int argc, char** argv) {
    int rounds = static_cast<int>(takeOption(argc, argv, "rounds", 3));
    int count = static_cast<int>(takeOption(argc, argv, "documents", 2000));
    if (argc > 1 || rounds < 1 || count < 1) {
        std::fprintf(stderr, "usage: intake_bench [--rounds R] [--documents N]\n");
        return 2;
    }
    try {
        double loadBefore = loadAverage();
        Daemon daemon;
        daemon.linkEntity("echo", ECHO_ENTITY);
        daemon.start();
        const std::string data = documents(count);
        const std::string socket = daemon.socketPath();
        for (int i = 0; i < 50; ++i) // warm-up, not counted
            refused(socket);

        std::vector<double> idle, busy;
        for (int round = 1; round <= rounds; ++round) {
            // During a run: the job runs on a thread of its own; sampling starts with the
            // first line of its reply and stops with the verdict.
            std::atomic<bool> streaming = false, done = false;
            std::exception_ptr failure;
            std::thread job([&] {
                try {
                    runJob(socket, "intake-" + std::to_string(round), data,
                           [&](std::string_view, long long) { streaming = true; });
                } catch (...) {
                    failure = std::current_exception();
                }
                done = true;
            });
            while (!streaming && !done)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::size_t before = busy.size();
            while (!done) {
                double seconds = refused(socket);
                if (!done)
                    busy.push_back(seconds);
                breathe();
            }
            job.join();
            if (failure)
                std::rethrow_exception(failure);
            std::size_t taken = busy.size() - before;
            if (taken < 50)
                throw std::runtime_error("the run ended after " + std::to_string(taken) +
                                         " requests; give it more documents");
            // Idle: as many requests.
            for (std::size_t i = 0; i < taken; ++i) {
                idle.push_back(refused(socket));
                breathe();
            }
            std::printf("intake round=%d requests=%zu\n", round, taken);
            std::fflush(stdout);
        }

        double p99 = percentile(busy, 0.99), p99Idle = percentile(idle, 0.99);
        std::printf("intake requests=%zu run_p50_ms=%.3f run_p99_ms=%.3f run_max_ms=%.3f "
                    "idle_p50_ms=%.3f idle_p99_ms=%.3f idle_max_ms=%.3f load_before=%.2f "
                    "load_after=%.2f\n",
                    busy.size(), percentile(busy, 0.5) * 1e3, p99 * 1e3, highest(busy) * 1e3,
                    percentile(idle, 0.5) * 1e3, p99Idle * 1e3, highest(idle) * 1e3, loadBefore,
                    loadAverage());
        printRow("intake latency: refused GET during a run", latencies(busy), latencies(idle),
                 formatRatio(p99 / p99Idle), "p99 < 5 ms", p99 < goalSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "intake_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
