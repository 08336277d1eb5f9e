// One reconciliation run of 2,000 new documents, each created by a trivial compiled entity
// program, against the floor: a plain loop that starts the same program 2,000 times with the
// same pipe setup and reads its output. The ratio of the two is what the run itself costs.
//
// The entity program is compiled with cc at start into a temporary directory, which also
// holds the state files and the temporary documents. The run's log goes to /dev/null while it
// is measured, so the terminal does not dominate; the log calls themselves are still made.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/fd.h"
#include "daemon/reconcile.h"
#include "daemon/reply.h"
#include "daemon/tempdoc.h"
#include "state/paths.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;

constexpr int documentCount = 2000;

// A reply kept in memory, as the HTTP reply would hold it before sending.
class BenchReply : public morl::Reply {
public:
    void setStatus(int code) override { status = code; }
    void setHeader(std::string_view, std::string_view) override {}
    void write(std::string_view bytes) override { body.append(bytes); }
    void flush() override { ++flushes; }
    bool canFlush() const override { return true; }

    int status = 200;
    std::string body;
    std::size_t flushes = 0;
};

// The runs' working directory, assigned from a string rather than a literal, which GCC 12
// misreads as an overlapping copy (-Wrestrict) once inlined here.
const std::string rootDirectory = "/";

// The directory of the benchmark: the entity program, entities, state and temporary documents.
class Workspace {
public:
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "morl-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        fs::create_directories(root_ / "entities");
        fs::create_directories(root_ / "tmp");
        compileEntity();

        paths_.socketPath = (root_ / "morl.sock").string();
        paths_.entitiesDir = (root_ / "entities").string() + "/";
        paths_.stateDir = (root_ / "state").string() + "/";
        paths_.machineIDFile = (root_ / "machine-id").string();
        std::ofstream(root_ / "machine-id") << "bench\n";
        tmpDir_ = (root_ / "tmp").string();
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string entityPath() const { return (root_ / "entities" / "echo").string(); }

    // What the end handler gives a run of project in the workspace.
    morl::RunInputs inputs(const std::string& project) const {
        return morl::RunInputs{paths_, project, rootDirectory, tmpDir_};
    }

private:
    // Prints one line and exits 0: the cheapest entity there is, so the run's own cost shows.
    void compileEntity() {
        fs::path source = root_ / "echo.c";
        std::ofstream(source) << "#include <stdio.h>\n"
                                 "int main(int argc, char** argv) {\n"
                                 "    printf(\"%s %s done\\n\", argv[1], argv[2]);\n"
                                 "    return 0;\n"
                                 "}\n";
        std::string command = "cc -O2 -o '" + entityPath() + "' '" + source.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot compile the entity program: " + command);
    }

    fs::path root_;
    morl::Paths paths_;
    std::string tmpDir_;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// Sends standard error to /dev/null for as long as it lives.
class QuietLog {
public:
    QuietLog() : saved_(::dup(STDERR_FILENO)) {
        morl::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ::dup2(null.get(), STDERR_FILENO);
    }
    ~QuietLog() { ::dup2(saved_.get(), STDERR_FILENO); }

private:
    morl::Fd saved_;
};

std::string newDocuments() {
    std::string data;
    for (int i = 0; i < documentCount; ++i) {
        data += i == 0 ? "" : "---\n";
        data += "kind: echo\nid: entity-" + std::to_string(i) +
                "\nsetting: " + std::to_string(i * 7) + "\n";
    }
    return data;
}

// A project of its own for run n.
std::string projectName(std::string prefix, int n) {
    prefix += std::to_string(n);
    return prefix;
}

void BM_ReconcileCreate2000(benchmark::State& state) {
    workspace();
    const std::string data = newDocuments();
    int runNumber = 0;
    std::size_t lines = 0;
    QuietLog quiet;
    for (auto _ : state) {
        BenchReply reply;
        // A project of its own per run, so every document is new every time.
        const std::string project = projectName("bench-", runNumber++);
        morl::Result<void> result = morl::reconcile(workspace().inputs(project), data, reply);
        if (!result)
            state.SkipWithError(result.error().text.c_str());
        lines = reply.flushes;
    }
    state.counters["lines"] = static_cast<double>(lines);
}

// The same start as an entity script gets, with the daemon's arguments and environment.
void spawnAndRead(const std::string& program, int i) {
    morl::bench::spawnAndRead(program, {"create", "entity-" + std::to_string(i)},
                              {"MORL_PWD=/", "MORL_DOCUMENT=/dev/null", "MORL_OLD_DOCUMENT="});
}

void BM_SpawnFloor2000(benchmark::State& state) {
    const std::string program = workspace().entityPath();
    for (auto _ : state)
        for (int i = 0; i < documentCount; ++i)
            spawnAndRead(program, i);
}

// CPU time (user and system) of this process alone, without its children: what the daemon
// itself spends; or, with RUSAGE_CHILDREN, what the entity programs spent.
double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The two measured alternately in one loop, so that a change in the machine's load between
// them does not show as a difference; the counters give both times and their ratio.
void BM_RunAgainstFloor(benchmark::State& state) {
    const std::string program = workspace().entityPath();
    const std::string data = newDocuments();
    int runNumber = 0;
    double floorSeconds = 0, runSeconds = 0, floorCpu = 0, runCpu = 0;
    double floorChildCpu = 0, runChildCpu = 0;
    QuietLog quiet;
    for (auto _ : state) {
        double c0 = cpuSeconds(), k0 = cpuSeconds(RUSAGE_CHILDREN);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < documentCount; ++i)
            spawnAndRead(program, i);
        auto t1 = std::chrono::steady_clock::now();
        double c1 = cpuSeconds(), k1 = cpuSeconds(RUSAGE_CHILDREN);
        BenchReply reply;
        const std::string project = projectName("paired-", runNumber++);
        if (morl::Result<void> result = morl::reconcile(workspace().inputs(project), data, reply);
            !result)
            state.SkipWithError(result.error().text.c_str());
        auto t2 = std::chrono::steady_clock::now();
        double c2 = cpuSeconds(), k2 = cpuSeconds(RUSAGE_CHILDREN);
        floorCpu += c1 - c0;
        runCpu += c2 - c1;
        floorChildCpu += k1 - k0;
        runChildCpu += k2 - k1;
        floorSeconds += std::chrono::duration<double>(t1 - t0).count();
        runSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["floor_s"] = floorSeconds / n;
    state.counters["run_s"] = runSeconds / n;
    state.counters["ratio"] = runSeconds / floorSeconds;
    state.counters["floor_cpu_s"] = floorCpu / n;
    state.counters["run_cpu_s"] = runCpu / n;
    state.counters["floor_child_cpu_s"] = floorChildCpu / n;
    state.counters["run_child_cpu_s"] = runChildCpu / n;
}

BENCHMARK(BM_SpawnFloor2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReconcileCreate2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
