// Throughput of the document pipeline (read, normalised form, hash of every document) beside
// libyaml parsing the same bytes into events and nothing else.
//
// After Google Benchmark's own runs it times both, interleaved piece by piece of the stream,
// for a number of rounds (thread CPU time, so that other processes on the machine weigh on
// both alike) and prints one line a script can read, for the median round:
//   documents: morl=<s> floor=<s> ratio=<morl/floor> goal=1.5 met|not-met rounds=<n>
//              spread=<lowest>-<highest round ratio> mb=<stream MB> load=<1-minute load>
// --rounds=N sets the number of rounds (default 9); Google Benchmark's flags work as usual,
// e.g. --benchmark_filter=NONE to print the summary alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "document_stream.h"
#include "documents/document.h"

namespace {

using morl::bench::libyamlEvents;
using morl::bench::pipeline;

constexpr std::size_t targetBytes = 50u << 20;
constexpr double goal = 1.5;

const std::string& stream() {
    static const std::string bytes = morl::bench::StreamGenerator().generate(targetBytes);
    return bytes;
}

void readNormaliseHash(benchmark::State& state) {
    const std::string& input = stream();
    long documents = 0;
    std::string error;
    for (auto _ : state) {
        documents = pipeline(input, error);
        if (documents < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["documents"] = static_cast<double>(documents);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void libyamlParse(benchmark::State& state) {
    const std::string& input = stream();
    std::string error;
    for (auto _ : state) {
        if (!libyamlEvents(input, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The documents of the first tenth of the stream, read beforehand.
const std::vector<morl::Document>& someDocuments() {
    static const std::vector<morl::Document> documents = [] {
        std::vector<morl::Document> read;
        morl::DocumentReader reader(std::string_view(stream()).substr(0, stream().size() / 10));
        for (;;) {
            morl::Result<std::optional<morl::Document>> next = reader.read();
            if (!next.ok() || !next.value())
                return read;
            read.push_back(std::move(*next.value()));
        }
    }();
    return documents;
}

// The reader alone, over the first tenth of the stream.
void readOnly(benchmark::State& state) {
    std::string_view input = std::string_view(stream()).substr(0, stream().size() / 10);
    long documents = 0;
    for (auto _ : state) {
        morl::DocumentReader reader(input);
        documents = 0;
        for (;;) {
            morl::Result<std::optional<morl::Document>> next = reader.read();
            if (!next.ok()) {
                state.SkipWithError(next.error().text.c_str());
                return;
            }
            if (!next.value())
                break;
            benchmark::DoNotOptimize(next.value()->ID.data());
            ++documents;
        }
    }
    state.counters["documents"] = static_cast<double>(documents);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The writer alone, over documents read beforehand.
void normalisedFormOnly(benchmark::State& state) {
    const std::vector<morl::Document>& documents = someDocuments();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const morl::Document& doc : documents) {
            std::string form = morl::normalisedForm(doc);
            benchmark::DoNotOptimize(form.data());
            bytes += form.size();
        }
    }
    state.counters["documents"] = static_cast<double>(documents.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The hash alone, over the normalised forms of documents read beforehand.
void hashOnly(benchmark::State& state) {
    static const std::vector<std::string> forms = [] {
        std::vector<std::string> written;
        for (const morl::Document& doc : someDocuments())
            written.push_back(morl::normalisedForm(doc));
        return written;
    }();
    std::size_t bytes = 0;
    for (const std::string& form : forms)
        bytes += form.size();
    for (auto _ : state) {
        for (const std::string& form : forms) {
            std::string hash = morl::hashDoc(form);
            benchmark::DoNotOptimize(hash.data());
        }
    }
    state.counters["documents"] = static_cast<double>(forms.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(readNormaliseHash)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(libyamlParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(readOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(normalisedFormOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(hashOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The stream cut at document boundaries into pieces of about a megabyte, each a stream of
// its own.
std::vector<std::string_view> pieces() {
    std::string_view all = stream();
    std::vector<std::string_view> out;
    while (!all.empty()) {
        std::size_t cut = all.find("\n---\n", std::min<std::size_t>(all.size(), 1u << 20));
        cut = cut == std::string_view::npos ? all.size() : cut + 1;
        out.push_back(all.substr(0, cut));
        all.remove_prefix(cut);
    }
    return out;
}

using morl::bench::median;

// The two measurements interleaved piece by piece, the order alternating, so that load from
// other processes and the state of the caches weigh on both alike; each round adds up one
// pass over the whole stream for each side. Prints the median round.
bool printSummary(int rounds) {
    const std::vector<std::string_view> parts = pieces();
    std::vector<double> morl;
    std::vector<double> floor;
    std::vector<double> ratios;
    std::string error;
    for (int round = 0; round < rounds; ++round) {
        double pipelineTime = 0;
        double parserTime = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            for (int turn = 0; turn < 2; ++turn) {
                bool pipelineTurn = (turn == 0) == ((round + k) % 2 == 0);
                double start = morl::bench::threadSeconds();
                bool ok =
                    pipelineTurn ? pipeline(parts[k], error) >= 0 : libyamlEvents(parts[k], error);
                double seconds = morl::bench::threadSeconds() - start;
                if (!ok) {
                    std::printf("documents: failed: %s\n", error.c_str());
                    return false;
                }
                (pipelineTurn ? pipelineTime : parserTime) += seconds;
            }
        }
        morl.push_back(pipelineTime);
        floor.push_back(parserTime);
        ratios.push_back(pipelineTime / parserTime);
    }
    double ratio = median(ratios);
    double megabytes = static_cast<double>(stream().size()) / 1e6;
    std::printf("\nstream of %.1f MB in %zu pieces; %d rounds interleaved piece by piece, thread "
                "CPU time, median round\n",
                megabytes, parts.size(), rounds);
    std::printf("read + normalised form + hash: %8.1f MB/s\n", megabytes / median(morl));
    std::printf("libyaml events only:           %8.1f MB/s\n", megabytes / median(floor));
    std::printf("documents: morl=%.4f floor=%.4f ratio=%.3f goal=%.1f %s rounds=%d "
                "spread=%.3f-%.3f mb=%.1f load=%.2f\n",
                median(morl), median(floor), ratio, goal, ratio <= goal ? "met" : "not-met", rounds,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), megabytes,
                morl::bench::loadAverage());
    char figure[96];
    std::snprintf(figure, sizeof figure, "documents: read + form + hash of %.0f MB", megabytes);
    morl::bench::printRow(figure, morl::bench::formatSeconds(median(morl)),
                          morl::bench::formatSeconds(median(floor)) + " (libyaml)",
                          morl::bench::formatRatio(ratio), "within 1.5x", ratio <= goal);
    return true;
}

// Takes --rounds=N out of the arguments.
int takeRounds(int& argc, char** argv) {
    int rounds = 9;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = takeRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    stream(); // generated once, outside the timings
    benchmark::RunSpecifiedBenchmarks();
    bool ok = printSummary(rounds);
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
