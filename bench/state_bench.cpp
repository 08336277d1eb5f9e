// saveState + loadState of 20,000 documents beside its floor: one write and one read of the
// same bytes, plus the document pipeline (read, normalised form, hash) over them.
//
// Both sides are timed in turn for a number of rounds, the order alternating, and the best of
// each is kept. Prints three lines a script can read:
//   state: morl=<s> floor=<s> ratio=<best/best> goal=1.5 met|not-met rounds=<n>
//          spread=<lowest>-<highest round ratio> documents=<n> mb=<file MB> load=<1-minute load>
//   state cpu: the same fields, in thread CPU time
//   state parts: save=<s> load=<s> write=<s> read=<s> pipeline=<s> sync=<s> dir=<path>
// The first line is wall-clock time, since saving waits for the disk; the second leaves out
// waiting and what other processes took, for a loaded machine. In the parts (wall clock),
// sync is what syncing the file and its directory adds to a plain write: saveState syncs
// both, so that a saved state survives a crash.
// Options: --dir=PATH, a directory on the file system to measure (default: a new directory
// below /var/tmp, removed afterwards); --rounds=N (default 9); --documents=N (default 20000).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "document_stream.h"
#include "documents/document.h"
#include "state/paths.h"
#include "state/state.h"

namespace {

using morl::bench::threadSeconds;
using morl::bench::wallSeconds;

constexpr double goal = 1.5;
const std::string project = "bench";

struct Options {
    std::string dir;
    int rounds = 9;
    int documents = 20000;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--dir="))
            o.dir = arg.substr(6);
        else if (arg.starts_with("--rounds="))
            o.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.starts_with("--documents="))
            o.documents = std::max(1, std::atoi(arg.c_str() + 12));
        else {
            std::fprintf(stderr, "usage: state_bench [--dir=PATH] [--rounds=N] [--documents=N]\n");
            std::exit(2);
        }
    }
    return o;
}

[[noreturn]] void fail(const std::string& what) {
    std::printf("state: failed: %s\n", what.c_str());
    std::exit(1);
}

// One write of bytes to a new file, without syncing; or, synced, as saveState does it: the
// file synced, renamed into place, its directory synced.
void writeFile(const std::string& dir, const std::string& bytes, bool synced) {
    std::string path = dir + "/floor.tmp";
    morl::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() || morl::writeAll(file.get(), bytes) != 0)
        fail("cannot write " + path);
    if (synced && ::fsync(file.get()) != 0)
        fail("cannot sync " + path);
    ::close(file.release());
    if (!synced)
        return;
    if (::rename(path.c_str(), (dir + "/floor.yaml").c_str()) != 0)
        fail("cannot rename " + path);
    morl::Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0)
        fail("cannot sync " + dir);
}

double best(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    bool ownDir = options.dir.empty();
    if (ownDir) {
        char pattern[] = "/var/tmp/morl-state-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            fail("cannot make a directory below /var/tmp");
        options.dir = pattern;
    }
    std::string dir = options.dir;
    morl::Paths paths;
    paths.stateDir = dir + "/state/";
    paths.machineIDFile = dir + "/machine-id";
    {
        morl::Fd id(::open(paths.machineIDFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (!id.valid() || morl::writeAll(id.get(), "bench\n") != 0)
            fail("cannot write " + paths.machineIDFile);
    }

    // The documents as a run holds them when it saves: read, each with its hash.
    std::string input = morl::bench::StreamGenerator().generateDocuments(options.documents);
    std::vector<morl::Document> docs;
    {
        morl::DocumentReader reader(input);
        for (;;) {
            morl::Result<std::optional<morl::Document>> next = reader.read();
            if (!next.ok())
                fail(next.error().text);
            if (!next.value())
                break;
            next.value()->Hash = morl::hashDoc(morl::normalisedForm(*next.value()));
            docs.push_back(std::move(*next.value()));
        }
    }
    if (morl::Result<void> stored = morl::saveState(paths, project, docs); !stored)
        fail(stored.error().text);
    morl::Result<std::string> saved = morl::readWholeFile(morl::stateFilePath(paths, project));
    if (!saved.ok())
        fail(saved.error().text);
    const std::string& bytes = saved.value();

    // Wall-clock and thread CPU times of each part, one entry per round.
    std::vector<double> save, load, write, read, pipeline, synced, morlWall, floorWall, morlCpu,
        floorCpu;
    std::string error;
    // A first round warms the caches and the file system up and is not counted.
    for (int round = -1; round < options.rounds; ++round) {
        if (round == 0) {
            for (auto* times : {&save, &load, &write, &read, &pipeline, &synced, &morlWall,
                                &floorWall, &morlCpu, &floorCpu})
                times->clear();
        }
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                double cpu = threadSeconds();
                double start = wallSeconds();
                if (morl::Result<void> stored = morl::saveState(paths, project, docs); !stored)
                    fail(stored.error().text);
                double middle = wallSeconds();
                morl::Result<std::vector<morl::Document>> loaded = morl::loadState(paths, project);
                double end = wallSeconds();
                morlCpu.push_back(threadSeconds() - cpu);
                if (!loaded.ok())
                    fail(loaded.error().text);
                if (loaded.value().size() != docs.size() ||
                    loaded.value().back().Hash != docs.back().Hash)
                    fail("the state read back differs from the state saved");
                save.push_back(middle - start);
                load.push_back(end - middle);
                morlWall.push_back(end - start);
            } else {
                double cpu = threadSeconds();
                double start = wallSeconds();
                writeFile(dir, bytes, false);
                double afterWrite = wallSeconds();
                morl::Result<std::string> back = morl::readWholeFile(dir + "/floor.tmp");
                double afterRead = wallSeconds();
                if (!back.ok() || back.value().size() != bytes.size())
                    fail("the floor's file reads back short");
                if (morl::bench::pipeline(back.value(), error) != options.documents)
                    fail("the pipeline over the state file: " + error);
                double end = wallSeconds();
                floorCpu.push_back(threadSeconds() - cpu);
                write.push_back(afterWrite - start);
                read.push_back(afterRead - afterWrite);
                pipeline.push_back(end - afterRead);
                floorWall.push_back(end - start);
                double syncStart = wallSeconds();
                writeFile(dir, bytes, true);
                synced.push_back(wallSeconds() - syncStart);
            }
        }
    }

    auto summary = [&](const char* label, const std::vector<double>& morl,
                       const std::vector<double>& floor) {
        std::vector<double> ratios;
        for (std::size_t k = 0; k < morl.size(); ++k)
            ratios.push_back(morl[k] / floor[k]);
        double ratio = best(morl) / best(floor);
        std::printf("%s: morl=%.4f floor=%.4f ratio=%.3f goal=%.1f %s rounds=%d "
                    "spread=%.3f-%.3f documents=%d mb=%.1f load=%.2f\n",
                    label, best(morl), best(floor), ratio, goal, ratio <= goal ? "met" : "not-met",
                    options.rounds, *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), options.documents,
                    static_cast<double>(bytes.size()) / 1e6, morl::bench::loadAverage());
    };
    summary("state", morlWall, floorWall);
    double ratio = best(morlWall) / best(floorWall);
    morl::bench::printRow(
        "state: save + load of " + std::to_string(options.documents) + " documents",
        morl::bench::formatSeconds(best(morlWall)), morl::bench::formatSeconds(best(floorWall)),
        morl::bench::formatRatio(ratio), "within 1.5x", ratio <= goal);
    summary("state cpu", morlCpu, floorCpu);
    std::printf("state parts: save=%.4f load=%.4f write=%.4f read=%.4f pipeline=%.4f "
                "sync=%.4f dir=%s\n",
                best(save), best(load), best(write), best(read), best(pipeline),
                std::max(0.0, best(synced) - best(write)), dir.c_str());

    std::error_code ignored;
    if (ownDir) {
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::filesystem::remove_all(dir + "/state", ignored);
        for (const char* name : {"/floor.tmp", "/floor.yaml", "/machine-id"})
            std::filesystem::remove(dir + name, ignored);
    }
    return 0;
}
