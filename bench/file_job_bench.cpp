// Whole-process benchmark of a shipped compiled kind, the file kind unless --entity names
// another: the real morld, in a private mount namespace, applies a job of N documents of the
// kind with the shipped kind, and each job is set beside its floor, N bare posix_spawns of a
// trivial static program, measured in the same run right before it. The documents of each kind:
//   file       a file with a 76-byte content, mode 0644; changed: its content
//   directory  a directory, mode 0755; changed: mode 0750
//   symlink    a link to /srv/version-1/<id>; changed: to /srv/version-2/<id>
//   line       a file with the line "setting <id> = 1", matched by "^setting <id> ="; changed:
//              "= 2", which replaces it
// The three jobs of a round:
//   create     the first job: N creates (no state file, no files)
//   unchanged  the same job again: N compares, nothing written
//   changed    the job with M contents changed: M compares that fail and M updates
// Every job is timed from its begin request to the verdict of its end request. Each job is
// divided by the floor measured just before it, so that a machine whose load changes from
// one minute to the next still gives comparable ratios; the ratio shown is the median of a
// job's ratios over the rounds.
//
// Usage: file_job_bench [--entity KIND] [--rounds R] [--files N] [--changed M]
//                       [--kind PROGRAM]   (as root)
// --kind runs another build of the kind in its place, to compare builds.
//
// Output, one figure a line, "key=value" fields for scripts/bench:
//   file_job_bench entity=KIND rounds=R files=N changed=M load_before=L load_after=L
//     kind=PROGRAM
//   figure=floor median_ms=... min_ms=... max_ms=... cpu_ms=...
//   figure=create median_ms=... min_ms=... max_ms=... cpu_ms=... ratio=... ratio_min=...
//     ratio_max=... cpu_ratio=... goal=1.5 met=yes
// cpu_ms is processor time: for a job, the daemon's with the kinds it waited for and the
// client's; for the floor, the starting process's with the programs it waited for.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"

namespace {

using namespace morl::bench;

constexpr double goal = 1.5;

// The daemon in its namespace, with the kind as /etc/morl/entities/<entity>; what the
// documents manage goes to a directory of the benchmark.
class FileJobs {
public:
    FileJobs(const std::string& entity, const std::string& program) {
        daemon_.linkEntity(entity, program);
        std::filesystem::create_directories(target());
        daemon_.start();
    }

    std::string target() const { return daemon_.dir() + "/target"; }

    // A fresh start for the create job: no state file, nothing managed.
    void reset() const {
        std::filesystem::remove(daemon_.statePath("bench"));
        for (const auto& entry : std::filesystem::directory_iterator(target()))
            std::filesystem::remove_all(entry.path());
    }

    // Runs one whole job; returns its seconds and its processor time (the daemon with the
    // kinds it ran, and this client), or throws when it did not succeed.
    std::pair<double, double> job(const std::string& documents) const {
        double cpuBefore = processCPUSeconds(daemon_.pid()) + ownCPUSeconds();
        double start = wallSeconds();
        runJob(daemon_.socketPath(), "bench", documents);
        double seconds = wallSeconds() - start;
        return {seconds, processCPUSeconds(daemon_.pid()) + ownCPUSeconds() - cpuBefore};
    }

private:
    Daemon daemon_;
};

// The documents of the job, those below `changed` in their second version.
std::string documents(const std::string& entity, const std::string& target, int files,
                      int changed) {
    std::string out;
    for (int i = 0; i < files; ++i) {
        int version = i < changed ? 2 : 1;
        char id[16];
        std::snprintf(id, sizeof id, "f%04d", i);
        std::string head = std::string(i ? "---\n" : "") + "kind: " + entity + "\nid: " + id +
                           "\npath: " + target + "/" + id + "\n";
        if (entity == "directory") {
            out += head + "mode: \"" + (version == 1 ? "0755" : "0750") + "\"\n";
        } else if (entity == "symlink") {
            out += head + "target: /srv/version-" + std::to_string(version) + "/" + id + "\n";
        } else if (entity == "line") {
            out += head + "line: setting " + id + " = " + std::to_string(version) +
                   "\nmatch: '^setting " + id + " ='\n";
        } else {
            char text[48];
            std::snprintf(text, sizeof text, "file %04d of the file job, version %d ", i, version);
            std::string content = text;
            content.resize(75, '.'); // and the line feed: 76 bytes
            out += head + "mode: \"0644\"\ncontent: |\n    " + content + "\n";
        }
    }
    return out;
}

// N bare starts of the trivial static program, each waited for: seconds and processor time
// (of this process starting them, and of them).
std::pair<double, double> floorSeconds(int starts) {
    char program[] = MORL_FLOOR_PROGRAM;
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    double cpuBefore = ownCPUSeconds();
    double start = wallSeconds();
    for (int i = 0; i < starts; ++i) {
        pid_t pid;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0)
            throw std::runtime_error("cannot start the floor program");
        int status;
        ::waitpid(pid, &status, 0);
    }
    return {wallSeconds() - start, ownCPUSeconds() - cpuBefore};
}

// The times of one job over the rounds, and each one's ratio to the floor measured before it;
// wall-clock time decides the goal, processor time shows the cost apart from waiting.
struct Series {
    const char* name;
    std::vector<double> seconds, ratios, cpu, cpuRatios;

    void print(bool withRatio) const {
        std::printf("figure=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f cpu_ms=%.1f", name,
                    median(seconds) * 1e3, lowest(seconds) * 1e3, highest(seconds) * 1e3,
                    median(cpu) * 1e3);
        if (withRatio) {
            double ratio = median(ratios);
            std::printf(" ratio=%.2f ratio_min=%.2f ratio_max=%.2f cpu_ratio=%.2f goal=%.1f "
                        "met=%s",
                        ratio, lowest(ratios), highest(ratios), median(cpuRatios), goal,
                        ratio <= goal ? "yes" : "no");
        }
        std::printf("\n");
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5, files = 500, changed = 50;
    std::string entity = "file";
    std::string kind;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (option == "--kind")
            kind = argv[i + 1];
        else if (option == "--entity")
            entity = argv[i + 1];
        else if (option == "--rounds")
            rounds = value;
        else if (option == "--files")
            files = value;
        else if (option == "--changed")
            changed = value;
    }
    bool known =
        entity == "file" || entity == "directory" || entity == "symlink" || entity == "line";
    if (rounds < 1 || files < 1 || changed < 0 || changed > files || !known) {
        std::fprintf(stderr, "usage: file_job_bench [--entity file|directory|symlink|line] "
                             "[--rounds R] [--files N] [--changed M] [--kind PROGRAM]\n");
        return 2;
    }
    // The other compiled kinds lie beside the file kind.
    if (kind.empty())
        kind = entity == "file"
                   ? std::string(MORL_FILE_KIND)
                   : (std::filesystem::path(MORL_FILE_KIND).parent_path() / entity).string();
    try {
        double loadBefore = loadAverage();
        FileJobs daemon(entity, kind);
        std::string original = documents(entity, daemon.target(), files, 0);
        std::string modified = documents(entity, daemon.target(), files, changed);
        Series floor{"floor", {}, {}, {}, {}}, create{"create", {}, {}, {}, {}},
            unchanged{"unchanged", {}, {}, {}, {}}, changedJob{"changed", {}, {}, {}, {}};
        // One warm-up round, not counted: page cache, the daemon's first allocations.
        daemon.reset();
        daemon.job(original);
        floorSeconds(files);
        auto measure = [&](Series& series, const std::string& docs) {
            auto [base, baseCPU] = floorSeconds(files);
            floor.seconds.push_back(base);
            floor.cpu.push_back(baseCPU);
            auto [seconds, cpu] = daemon.job(docs);
            series.seconds.push_back(seconds);
            series.ratios.push_back(seconds / base);
            series.cpu.push_back(cpu);
            series.cpuRatios.push_back(cpu / baseCPU);
        };
        for (int round = 0; round < rounds; ++round) {
            daemon.reset();
            measure(create, original);
            measure(unchanged, original);
            measure(changedJob, modified);
        }
        std::printf("file_job_bench entity=%s rounds=%d files=%d changed=%d load_before=%.2f "
                    "load_after=%.2f kind=%s\n",
                    entity.c_str(), rounds, files, changed, loadBefore, loadAverage(),
                    kind.c_str());
        floor.print(false);
        for (const Series* s : {&create, &unchanged, &changedJob})
            s->print(true);
        const std::string n = std::to_string(files);
        const std::string what = entity == "file" ? " files" : " documents";
        const std::string figures[] = {entity + " job: " + n + what + ", first job",
                                       entity + " job: " + n + what + ", unchanged",
                                       entity + " job: " + n + what + ", " +
                                           std::to_string(changed) + " changed"};
        const Series* series[] = {&create, &unchanged, &changedJob};
        for (int k = 0; k < 3; ++k) {
            double ratio = median(series[k]->ratios);
            printRow(figures[k], formatSeconds(median(series[k]->seconds)),
                     formatSeconds(median(floor.seconds)), formatRatio(ratio), "within 1.5x",
                     ratio <= goal);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_job_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
