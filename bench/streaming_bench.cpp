// How long a line an entity prints takes to reach the client. A compiled entity prints lines
// 2 ms apart, each stamped with CLOCK_MONOTONIC just before it is written; the client reads
// the end request's streamed reply and subtracts each line's stamp from the time the read
// that completed the line returned. The floor reads the same program's output from a pipe
// directly, as the daemon itself does. Runs alternate, the order changing each round.
//
// Usage: streaming_bench [--rounds R] [--lines N]   (as root)

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"
#include "support/spawn.h"

namespace {

using namespace morl::bench;

constexpr double goalSeconds = 2e-3;

// Splits the bytes read into lines and takes the latency of each stamped line.
class Stamps {
public:
    explicit Stamps(std::vector<double>& samples) : samples_(samples) {}

    void feed(std::string_view bytes, long long arrived) {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos;
             start = lf + 1) {
            std::string_view line = std::string_view(pending_).substr(start, lf - start);
            if (line.starts_with("stamp ")) {
                long long stamp = std::atoll(std::string(line.substr(6)).c_str());
                samples_.push_back(static_cast<double>(arrived - stamp) / 1e9);
                ++lines_;
            }
        }
        pending_.erase(0, start);
    }
    long lines() const { return lines_; }

private:
    std::vector<double>& samples_;
    std::string pending_;
    long lines_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = static_cast<int>(takeOption(argc, argv, "rounds", 3));
    long lines = static_cast<long>(takeOption(argc, argv, "lines", 1000));
    if (argc > 1 || rounds < 1 || lines < 1) {
        std::fprintf(stderr, "usage: streaming_bench [--rounds R] [--lines N]\n");
        return 2;
    }
    try {
        double loadBefore = loadAverage();
        Daemon daemon;
        daemon.linkEntity("stamp", STAMP_ENTITY);
        daemon.start();
        const std::string id = "lines-" + std::to_string(lines);
        const std::string document = "kind: stamp\nid: " + id + "\n";

        std::vector<double> morl, floor;
        auto throughDaemon = [&](int round) {
            Stamps stamps(morl);
            runJob(daemon.socketPath(), "streaming-" + std::to_string(round), document,
                   [&](std::string_view bytes, long long arrived) { stamps.feed(bytes, arrived); });
            if (stamps.lines() != lines)
                throw std::runtime_error("the reply held " + std::to_string(stamps.lines()) +
                                         " stamped lines");
        };
        auto fromPipe = [&] {
            Stamps stamps(floor);
            int status = spawnAndRead(
                STAMP_ENTITY, {"create", id},
                {"MORL_PWD=/", "MORL_DOCUMENT=/run/morl/morl1", "MORL_OLD_DOCUMENT="},
                [&](std::string_view bytes, long long arrived) { stamps.feed(bytes, arrived); });
            if (status != 0 || stamps.lines() != lines)
                throw std::runtime_error("the stamping program failed");
        };
        for (int round = 1; round <= rounds; ++round) {
            if (round % 2) {
                throughDaemon(round);
                fromPipe();
            } else {
                fromPipe();
                throughDaemon(round);
            }
        }

        double p99 = percentile(morl, 0.99), p99Floor = percentile(floor, 0.99);
        std::printf("streaming lines=%zu morl_p50_ms=%.3f morl_p99_ms=%.3f morl_max_ms=%.3f "
                    "pipe_p50_ms=%.3f pipe_p99_ms=%.3f pipe_max_ms=%.3f load_before=%.2f "
                    "load_after=%.2f\n",
                    morl.size(), percentile(morl, 0.5) * 1e3, p99 * 1e3, highest(morl) * 1e3,
                    percentile(floor, 0.5) * 1e3, p99Floor * 1e3, highest(floor) * 1e3, loadBefore,
                    loadAverage());
        printRow("streaming latency: script line to client", latencies(morl), latencies(floor),
                 formatRatio(p99 / p99Floor), "p99 < 2 ms", p99 < goalSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "streaming_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
