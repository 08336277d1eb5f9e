// What the daemon's intake costs per request. The real morld, in a private mount namespace,
// with a job begun, takes N data-chunk POSTs of 1 KiB, one after another on one keep-alive
// connection; its floor is a minimal Boost.Beast server (synchronous, one thread per
// connection, like the daemon) that answers the same requests on the same kind of socket
// without looking at them. The two take turns in blocks, the order alternating, so that a
// change of the machine's load falls on both alike. The job is aborted afterwards.
//
// Usage: chunks_bench [--requests N] [--blocks B]   (as root)

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"
#include "support/spawn.h"

namespace {

using namespace morl::bench;

constexpr double goal = 1.3;
constexpr std::size_t chunkBytes = 1024;

// A data chunk of exactly 1 KiB: one entity document with a few fields and a text.
std::string chunk(int n) {
    std::string id = std::to_string(n);
    std::string text = "kind: file\nid: chunk-" + id + "\npath: /srv/app/chunk-" + id +
                       ".conf\nmode: \"0644\"\nowner: root\ncontent: |\n";
    const std::string line = "    setting_" + id + " = enabled\n";
    while (text.size() + line.size() <= chunkBytes - 16)
        text += line;
    text += "checksum: \"";
    text.append(chunkBytes - text.size() - 2, 'c');
    text += "\"\n";
    return text;
}

// The requests of one block on one connection; returns their seconds.
double block(Connection& connection, const std::vector<std::string>& bodies, std::size_t first,
             std::size_t count) {
    double start = wallSeconds();
    for (std::size_t i = first; i < first + count; ++i) {
        Reply reply = connection.post(bodies[i]);
        if (reply.status != 200 || reply.body != "Data accepted\n")
            throw std::runtime_error("a chunk was not accepted: " + std::to_string(reply.status) +
                                     " " + reply.body);
    }
    return wallSeconds() - start;
}

} // namespace

int main(int argc, char** argv) {
    auto requests = static_cast<std::size_t>(takeOption(argc, argv, "requests", 20000));
    auto blocks = static_cast<std::size_t>(takeOption(argc, argv, "blocks", 20));
    if (argc > 1 || requests < 1 || blocks < 1 || blocks > requests) {
        std::fprintf(stderr, "usage: chunks_bench [--requests N] [--blocks B]\n");
        return 2;
    }
    pid_t server = -1;
    int exitCode = 0;
    try {
        double loadBefore = loadAverage();
        Daemon daemon;
        daemon.start();
        std::string floorSocket = daemon.dir() + "/floor.sock";
        server = spawnDetached(CHUNK_SERVER, {floorSocket});

        std::vector<std::string> bodies;
        for (std::size_t i = 0; i < requests; ++i)
            bodies.push_back(chunk(static_cast<int>(i)));
        if (bodies.front().size() != chunkBytes)
            throw std::runtime_error("a chunk of " + std::to_string(bodies.front().size()) +
                                     " bytes");

        Connection control(daemon.socketPath());
        expectIn(control.post(beginDocument("chunks")).body, "Provisioning started for chunks");
        Connection toDaemon(daemon.socketPath());
        std::unique_ptr<Connection> toFloor;
        for (int attempt = 0; !toFloor; ++attempt) {
            try {
                toFloor = std::make_unique<Connection>(floorSocket);
            } catch (const std::exception&) {
                if (attempt > 1000)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // A warm-up block each, not counted.
        std::size_t warm = std::min<std::size_t>(requests, 500);
        block(toDaemon, bodies, 0, warm);
        block(*toFloor, bodies, 0, warm);

        double morlSeconds = 0, floorSeconds = 0, morlCPU = 0, floorCPU = 0;
        std::vector<double> ratios;
        std::size_t perBlock = requests / blocks;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::size_t first = b * perBlock;
            double m = 0, f = 0;
            for (int turn = 0; turn < 2; ++turn) {
                bool morlTurn = (turn == 0) == (b % 2 == 0);
                pid_t pid = morlTurn ? daemon.pid() : server;
                double cpu = processCPUSeconds(pid);
                double s = block(morlTurn ? toDaemon : *toFloor, bodies, first, perBlock);
                (morlTurn ? morlCPU : floorCPU) += processCPUSeconds(pid) - cpu;
                (morlTurn ? m : f) = s;
            }
            morlSeconds += m;
            floorSeconds += f;
            ratios.push_back(m / f);
        }
        expectIn(control.post(abortDocument("chunks")).body, "Provisioning aborted for chunks");

        std::size_t measured = perBlock * blocks;
        double ratio = morlSeconds / floorSeconds;
        std::printf("chunks requests=%zu bytes=%zu blocks=%zu morl_s=%.3f floor_s=%.3f "
                    "morl_us_per_request=%.1f floor_us_per_request=%.1f ratio=%.3f "
                    "block_ratio_min=%.3f block_ratio_max=%.3f morl_cpu_s=%.3f "
                    "floor_cpu_s=%.3f load_before=%.2f load_after=%.2f\n",
                    measured, chunkBytes, blocks, morlSeconds, floorSeconds,
                    morlSeconds / static_cast<double>(measured) * 1e6,
                    floorSeconds / static_cast<double>(measured) * 1e6, ratio, lowest(ratios),
                    highest(ratios), morlCPU, floorCPU, loadBefore, loadAverage());
        printRow("chunks: " + std::to_string(measured) + " POSTs of 1 KiB, one connection",
                 formatSeconds(morlSeconds), formatSeconds(floorSeconds), formatRatio(ratio),
                 "within 1.3x", ratio <= goal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chunks_bench: %s\n", e.what());
        exitCode = 1;
    }
    if (server > 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    return exitCode;
}
