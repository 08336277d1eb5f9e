// What the daemon adds to the entity programs it starts. The real morld, in a private mount
// namespace, runs a job of N new documents sent over its socket (N creates of a trivial
// compiled entity), then the same job again (N compares). Each job is set beside its floor,
// measured in the same round just before it: N starts of the same program with posix_spawn,
// its output read from a pipe, and a wait, as the daemon starts a script. A job is timed from
// its begin request to the verdict of its end request; its ratio is the median over the
// rounds of job time / floor time.
//
// Usage: actions_bench [--rounds R] [--documents N]   (as root)
// Prints "key=value" lines per round and a summary, and one table row per job.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"
#include "support/spawn.h"

namespace {

using namespace morl::bench;

constexpr double goal = 1.15;

std::string documents(int count) {
    std::string data;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        data += (i ? "---\n" : "") + std::string("kind: echo\nid: entity-") + n +
                "\npath: /srv/app/conf-" + n +
                "\nmode: \"0644\"\ncontent: |\n    setting = " + std::to_string(i * 7) + "\n";
    }
    return data;
}

// N starts of the entity program as the daemon would start it for action.
double floorSeconds(int count, const std::string& action) {
    const std::vector<std::string> env = {"MORL_PWD=/", "MORL_DOCUMENT=/run/morl/morl1",
                                          "MORL_OLD_DOCUMENT="};
    std::size_t bytes = 0;
    double start = wallSeconds();
    for (int i = 0; i < count; ++i) {
        int status = spawnAndRead(ECHO_ENTITY, {action, "entity-" + std::to_string(i)}, env,
                                  [&](std::string_view out, long long) { bytes += out.size(); });
        if (status != 0)
            throw std::runtime_error("the entity program failed");
    }
    double seconds = wallSeconds() - start;
    if (bytes == 0)
        throw std::runtime_error("the entity program printed nothing");
    return seconds;
}

// One whole job; checks that every document's action printed its line.
double jobSeconds(const Daemon& daemon, const std::string& project, const std::string& data,
                  int count, const std::string& action) {
    std::size_t lines = 0;
    double start = wallSeconds();
    runJob(daemon.socketPath(), project, data, [&](std::string_view bytes, long long) {
        for (char c : bytes)
            lines += c == '\n';
    });
    double seconds = wallSeconds() - start;
    // Each action prints one line; compares of unchanged documents add "Entity unchanged".
    std::size_t expected = static_cast<std::size_t>(count) * (action == "create" ? 1 : 2) + 1;
    if (lines != expected)
        throw std::runtime_error("the " + action + " job replied " + std::to_string(lines) +
                                 " lines instead of " + std::to_string(expected) + "\n" +
                                 daemon.logTail());
    return seconds;
}

struct Series {
    std::vector<double> job, floor, ratio, jobCPU, floorCPU;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = static_cast<int>(takeOption(argc, argv, "rounds", 5));
    int count = static_cast<int>(takeOption(argc, argv, "documents", 2000));
    if (argc > 1 || rounds < 1 || count < 1) {
        std::fprintf(stderr, "usage: actions_bench [--rounds R] [--documents N]\n");
        return 2;
    }
    try {
        double loadBefore = loadAverage();
        Daemon daemon;
        daemon.linkEntity("echo", ECHO_ENTITY);
        daemon.start();
        const std::string data = documents(count);

        // A warm-up, not counted: page cache, the daemon's first allocations.
        floorSeconds(count / 10 + 1, "create");
        jobSeconds(daemon, "warm-up", documents(count / 10 + 1), count / 10 + 1, "create");

        Series create, compare;
        auto measure = [&](Series& s, const std::string& project, const std::string& action) {
            double cpu = ownCPUSeconds();
            double base = floorSeconds(count, action);
            s.floorCPU.push_back(ownCPUSeconds() - cpu);
            cpu = processCPUSeconds(daemon.pid()) + ownCPUSeconds();
            double job = jobSeconds(daemon, project, data, count, action);
            s.jobCPU.push_back(processCPUSeconds(daemon.pid()) + ownCPUSeconds() - cpu);
            s.floor.push_back(base);
            s.job.push_back(job);
            s.ratio.push_back(job / base);
            std::printf("actions round=%zu action=%s job_s=%.3f floor_s=%.3f ratio=%.3f\n",
                        s.job.size(), action.c_str(), job, base, job / base);
            std::fflush(stdout);
        };
        for (int round = 1; round <= rounds; ++round) {
            std::string project = "actions-" + std::to_string(round);
            measure(create, project, "create");
            measure(compare, project, "compare");
        }

        std::printf("actions documents=%d rounds=%d load_before=%.2f load_after=%.2f\n", count,
                    rounds, loadBefore, loadAverage());
        for (auto [name, s] : {std::pair{"create", &create}, std::pair{"compare", &compare}}) {
            double ratio = median(s->ratio);
            std::printf("actions summary job=%s job_s=%.3f floor_s=%.3f ratio=%.3f "
                        "ratio_min=%.3f ratio_max=%.3f job_cpu_s=%.3f floor_cpu_s=%.3f\n",
                        name, median(s->job), median(s->floor), ratio, lowest(s->ratio),
                        highest(s->ratio), median(s->jobCPU), median(s->floorCPU));
            std::string figure = "actions: " + std::to_string(count) +
                                 (s == &create ? " creates" : " compares") + " over the socket";
            printRow(figure, formatSeconds(median(s->job)), formatSeconds(median(s->floor)),
                     formatRatio(ratio), "within 1.15x", ratio <= goal);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "actions_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
