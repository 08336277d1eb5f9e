// Whole-process figures of the client against the real daemon, which runs in a private mount
// namespace as in the end-to-end tests, with a trivial compiled entity program:
//
// - apply: the same 2,000-document job (20 files of 100 documents, one data chunk per file)
//   sent by morl and by curl over one connection, each to a project of its own: first as new
//   documents (2,000 creates), then again (2,000 compares). The two alternate in every round,
//   A B B A, and which one goes first changes from round to round, so that a change of the
//   machine's load falls on both alike. The client's own CPU time is measured too: the daemon's
//   work is the same for both, so what a client adds is its own time.
// - plan: morl plan of 20,000 documents against a state file of 20,000 documents, unchanged
//   and with one document in ten changed.
//
// Both clients run inside the namespace through nsenter, so both pay for it alike. Every
// figure is printed as one "name key=value ..." line; the last lines give median, minimum and
// maximum. Usage: client_bench [ROUNDS [apply|plan]] (default: 5 rounds of both).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "documents/document.h"
#include "support/daemon.h"
#include "support/figures.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;
using morl::bench::Daemon;

constexpr int files = 20;
constexpr int perFile = 100;
constexpr int planDocuments = 20000;

void writeFile(const fs::path& path, const std::string& text) {
    morl::bench::writeFile(path.string(), text);
}

struct Run {
    double seconds = 0; // wall time
    double cpu = 0;     // user and system time of the process itself
    int status = -1;
};

// Runs argv with standard output and error on /dev/null; measures it.
Run run(const std::vector<std::string>& argv) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = morl::bench::spawnQuiet(argv);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    r.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class Bench {
public:
    // The daemon runs the cheapest entity there is, a static program printing one line.
    Bench() : root_(daemon_.dir()) {
        fs::create_directories(root_ / "project");
        daemon_.linkEntity("echo", ECHO_ENTITY);
        writeProject();
        daemon_.start();
    }

    // One job by morl, to a project of its own.
    Run morlApply(const std::string& project) {
        return run(inside({MORL_BINARY, "apply", "--project", project, "--pwd", "/",
                           (root_ / "project").string()}));
    }

    // The same job by curl: begin, one chunk per file, end, on one connection.
    Run curlApply(const std::string& project) {
        writeFile(root_ / ("begin-" + project),
                  "kind: morl.internal/begin\nid: " + project + "\nannotations:\n    pwd: /\n");
        writeFile(root_ / ("end-" + project), "kind: morl.internal/end\nid: " + project + "\n");
        std::vector<std::string> argv = {"curl"};
        auto request = [&](const std::string& file, bool stream) {
            if (argv.size() > 1)
                argv.push_back("--next");
            for (const char* a : {"-sS", "--unix-socket", "/var/run/morl.sock"})
                argv.push_back(a);
            if (stream)
                argv.push_back("-N");
            argv.push_back("--data-binary");
            argv.push_back("@" + file);
            argv.push_back("http://morl/");
        };
        request((root_ / ("begin-" + project)).string(), false);
        for (int f = 0; f < files; ++f)
            request(chunkPath(f), false);
        request((root_ / ("end-" + project)).string(), true);
        return run(inside(argv));
    }

    // morl plan of a project against a state file of planDocuments documents, changedEvery-th
    // one changed (0: none).
    Run plan(int changedEvery) {
        std::string name = "plan" + std::to_string(changedEvery);
        if (!fs::exists(root_ / name)) {
            fs::create_directories(root_ / name);
            std::string stored, planned;
            for (int i = 0; i < planDocuments; ++i) {
                std::string doc = entityDocument(i);
                stored += (i ? "---\n" : "") + doc;
                bool changed = changedEvery > 0 && i % changedEvery == 0;
                planned += (i ? "---\n" : "") + doc + (changed ? "changed: true\n" : "");
            }
            writeFile(root_ / name / "docs.yaml", planned);
            // The state file as the daemon writes it: the normalised form of each document.
            std::string state;
            morl::StreamWriter writer(state);
            morl::DocumentReader reader(stored);
            while (auto next = reader.read()) {
                if (!next.value())
                    break;
                writer.write(*next.value());
            }
            fs::path statePath = daemon_.statePath(name);
            fs::create_directories(statePath.parent_path());
            writeFile(statePath, state);
        }
        return run(inside({MORL_BINARY, "plan", (root_ / name).string()}));
    }

private:
    std::vector<std::string> inside(const std::vector<std::string>& argv) const {
        return daemon_.inside(argv);
    }

    std::string chunkPath(int f) const {
        char name[32];
        std::snprintf(name, sizeof name, "%02d.yaml", f);
        return (root_ / "project" / name).string();
    }

    static std::string entityDocument(int i) {
        return "kind: echo\nid: entity-" + std::to_string(i) + "\npath: /srv/app/conf-" +
               std::to_string(i) +
               "\nmode: 0644\ncontent: |\n  setting = " + std::to_string(i * 7) +
               "\n  enabled = true\n";
    }

    void writeProject() {
        for (int f = 0; f < files; ++f) {
            std::string text;
            for (int d = 0; d < perFile; ++d)
                text += "---\n" + entityDocument(f * perFile + d);
            writeFile(chunkPath(f), text);
        }
    }

    Daemon daemon_;
    fs::path root_;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string only = argc > 2 ? argv[2] : "";
    Bench bench;
    std::printf("machine cores=%u load=%.2f\n", std::thread::hardware_concurrency(),
                morl::bench::loadAverage());

    std::vector<double> createRatio, compareRatio, morlCpu, curlCpu, morlCompareCpu, curlCompareCpu;
    double totals[4] = {}; // morl create, curl create, morl compare, curl compare
    for (int round = 1; round <= rounds && only != "plan"; ++round) {
        std::string m = "morl-" + std::to_string(round), c = "curl-" + std::to_string(round);
        bool morlFirst = round % 2 == 1;
        Run mc, cc, mu, cu;
        if (morlFirst) {
            mc = bench.morlApply(m), cc = bench.curlApply(c);
            cu = bench.curlApply(c), mu = bench.morlApply(m);
        } else {
            cc = bench.curlApply(c), mc = bench.morlApply(m);
            mu = bench.morlApply(m), cu = bench.curlApply(c);
        }
        if (mc.status != 0 || cc.status != 0 || cu.status != 0 || mu.status != 0) {
            std::fprintf(stderr, "a job failed: %d %d %d %d\n", mc.status, cc.status, cu.status,
                         mu.status);
            return 1;
        }
        createRatio.push_back(mc.seconds / cc.seconds);
        compareRatio.push_back(mu.seconds / cu.seconds);
        morlCpu.push_back(mc.cpu);
        curlCpu.push_back(cc.cpu);
        morlCompareCpu.push_back(mu.cpu);
        curlCompareCpu.push_back(cu.cpu);
        totals[0] += mc.seconds, totals[1] += cc.seconds;
        totals[2] += mu.seconds, totals[3] += cu.seconds;
        std::printf("apply_create round=%d first=%s morl_s=%.3f curl_s=%.3f ratio=%.4f "
                    "morl_cpu_s=%.4f curl_cpu_s=%.4f\n",
                    round, morlFirst ? "morl" : "curl", mc.seconds, cc.seconds,
                    mc.seconds / cc.seconds, mc.cpu, cc.cpu);
        std::printf("apply_compare round=%d first=%s morl_s=%.3f curl_s=%.3f ratio=%.4f "
                    "morl_cpu_s=%.4f curl_cpu_s=%.4f\n",
                    round, morlFirst ? "curl" : "morl", mu.seconds, cu.seconds,
                    mu.seconds / cu.seconds, mu.cpu, cu.cpu);
        std::fflush(stdout);
    }
    if (totals[1] > 0)
        std::printf("summary apply_ratio_of_totals create=%.4f compare=%.4f\n",
                    totals[0] / totals[1], totals[2] / totals[3]);

    std::vector<double> planSame, planChanged, planSameCpu, planChangedCpu;
    for (int round = 1; round <= rounds && only != "apply"; ++round) {
        Run same = bench.plan(0), changed = bench.plan(10);
        if (same.status != 0 || changed.status != 2) {
            std::fprintf(stderr, "plan failed: %d %d\n", same.status, changed.status);
            return 1;
        }
        planSame.push_back(same.seconds);
        planChanged.push_back(changed.seconds);
        planSameCpu.push_back(same.cpu);
        planChangedCpu.push_back(changed.cpu);
        std::printf("plan_20000 round=%d unchanged_s=%.3f unchanged_cpu_s=%.3f "
                    "tenth_changed_s=%.3f tenth_changed_cpu_s=%.3f\n",
                    round, same.seconds, same.cpu, changed.seconds, changed.cpu);
        std::fflush(stdout);
    }

    auto summary = [](const char* name, const std::vector<double>& values) {
        if (values.empty())
            return;
        std::printf("summary %s median=%.4f min=%.4f max=%.4f n=%zu\n", name,
                    morl::bench::median(values), morl::bench::lowest(values),
                    morl::bench::highest(values), values.size());
    };
    summary("apply_create_ratio", createRatio);
    summary("apply_compare_ratio", compareRatio);
    summary("apply_create_morl_cpu_s", morlCpu);
    summary("apply_create_curl_cpu_s", curlCpu);
    summary("apply_compare_morl_cpu_s", morlCompareCpu);
    summary("apply_compare_curl_cpu_s", curlCompareCpu);
    summary("plan_20000_unchanged_s", planSame);
    summary("plan_20000_unchanged_cpu_s", planSameCpu);
    summary("plan_20000_tenth_changed_s", planChanged);
    summary("plan_20000_tenth_changed_cpu_s", planChangedCpu);
    std::printf("machine load=%.2f\n", morl::bench::loadAverage());

    using morl::bench::formatRatio, morl::bench::formatSeconds, morl::bench::printRow;
    if (totals[1] > 0) {
        const char* figures[] = {"client: morl apply of 2,000 documents, creates",
                                 "client: morl apply of 2,000 documents, compares"};
        for (int k = 0; k < 2; ++k) {
            double ratio = totals[2 * k] / totals[2 * k + 1];
            printRow(figures[k], formatSeconds(totals[2 * k] / rounds),
                     formatSeconds(totals[2 * k + 1] / rounds) + " (curl)", formatRatio(ratio),
                     "within 1.05x", ratio <= 1.05);
        }
    }
    if (!planSame.empty()) {
        double same = morl::bench::median(planSame), changed = morl::bench::median(planChanged);
        printRow("client: morl plan of 20,000 documents, unchanged", formatSeconds(same), "-", "-",
                 "< 1 s", same < 1);
        printRow("client: morl plan of 20,000 documents, a tenth changed", formatSeconds(changed),
                 "-", "-", "< 1 s", changed < 1);
    }
    return 0;
}
