// Throughput of the document pipeline (read, normalised form, hash of every document) beside
// libyaml parsing the same bytes into events and nothing else.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"

namespace {

constexpr std::size_t targetBytes = 50u << 20;

// A stream of entity documents as clients write them: files with multi-line contents,
// packages, services with ports and environments, users, cron jobs; block and flow styles,
// comments, quoted and plain scalars, numbers of every notation, nested mappings and lists.
class StreamGenerator {
public:
    std::string generate(std::size_t bytes) {
        std::string out;
        out.reserve(bytes + 4096);
        for (int n = 0; out.size() < bytes; ++n) {
            if (n > 0)
                out += "---\n";
            switch (pick(5)) {
            case 0:
                file(out, n);
                break;
            case 1:
                package(out, n);
                break;
            case 2:
                service(out, n);
                break;
            case 3:
                user(out, n);
                break;
            default:
                cron(out, n);
                break;
            }
        }
        return out;
    }

private:
    std::mt19937 random_{20261215};

    unsigned pick(unsigned n) { return random_() % n; }

    template <class... Parts> static void add(std::string& out, const Parts&... parts) {
        (out.append(parts), ...);
    }

    static std::string num(unsigned long long n) { return std::to_string(n); }

    std::string_view word() {
        static constexpr std::string_view words[] = {"alpha", "beta",   "web",    "db",  "cache",
                                                     "nginx", "etc",    "srv",    "app", "data",
                                                     "log",   "config", "worker", "api"};
        return words[pick(std::size(words))];
    }

    void head(std::string& out, const char* kind, int n) {
        add(out, "# ", word(), " entity ", num(n), "\nkind: ", kind, "\n");
        add(out, "id: ", word(), "-", word(), "-", num(n), "\n");
        if (pick(3) == 0) {
            add(out, "annotations:\n  triggers:\n    - ", word(), "-\n    - ", word(), "/\n");
            add(out, "  blocks: [", word(), "-", num(pick(100)), "]\n");
        } else if (pick(2) == 0) {
            add(out, "annotations: {triggers: [], pwd: /srv/", word(), "}\n");
        }
    }

    void content(std::string& out, const char* key, int lines) {
        add(out, key, ": |\n");
        for (int k = 0; k < lines; ++k) {
            switch (pick(4)) {
            case 0:
                add(out, "  # ", word(), " settings for ", word(), "\n");
                break;
            case 1:
                add(out, "  ", word(), " = ", num(pick(100000)), "\n");
                break;
            case 2:
                add(out, "  ", word(), ": \"", word(), " ", word(), "\"\n");
                break;
            default:
                add(out, "  [", word(), "] ", word(), ".enabled=true\n");
                break;
            }
        }
    }

    void file(std::string& out, int n) {
        head(out, "file", n);
        add(out, "path: /etc/", word(), "/", word(), ".conf\n");
        add(out, "mode: 0644\nowner: root\ngroup: '", word(), "'\n");
        content(out, "content", 10 + static_cast<int>(pick(40)));
        add(out, "checksum: \"", num(random_()), num(random_()), "\"\n");
        add(out, "size: ", num(pick(1 << 20)), "\nbackup: ", pick(2) ? "true" : "false", "\n");
    }

    void package(std::string& out, int n) {
        head(out, "package", n);
        add(out, "name: ", word(), "-", word(), "\n");
        add(out, "version: \"", num(pick(5)), ".", num(pick(20)), ".", num(pick(100)), "\"\n");
        out += "depends:\n";
        for (unsigned k = 0, count = 1 + pick(8); k < count; ++k)
            add(out, "  - {name: lib", word(), ", min: ", num(pick(9)), ".", num(pick(9)), "}\n");
        add(out, "options: {hold: no, purge: ", pick(2) ? "True" : "false",
            ", priority: ", num(pick(1000)), "}\n");
        add(out, "installed: 2024-0", num(1 + pick(9)), "-1", num(pick(10)), "T10:2", num(pick(10)),
            ":00Z\n");
    }

    void service(std::string& out, int n) {
        head(out, "service", n);
        add(out, "unit: ", word(), ".service\nenabled: true\nstate: running\nports:\n");
        for (unsigned k = 0, count = 1 + pick(4); k < count; ++k)
            add(out, "  - ", num(1024 + pick(60000)), "\n");
        out += "environment:\n";
        for (unsigned k = 0, count = 2 + pick(10); k < count; ++k)
            add(out, "  ", word(), "_", num(k), ": ", word(), "\n");
        add(out, "limits:\n  cpu: ", num(pick(4)), ".", num(pick(100)),
            "\n  memory: ", num(pick(64)), "e8\n  restart_delay: 0.", num(pick(1000)),
            "\n  nofile: 0x", num(1000 + pick(8000)), "\n");
        add(out, "healthcheck:\n  command: [\"/usr/bin/", word(), "\", \"--check\", \"-q\"]\n",
            "  interval: 30\n  timeout: ~\n");
        if (pick(2) == 0)
            content(out, "override", 3 + static_cast<int>(pick(10)));
    }

    void user(std::string& out, int n) {
        head(out, "user", n);
        add(out, "name: ", word(), num(n), "\nuid: ", num(1000 + n), "\nshell: /bin/bash\n");
        add(out, "home: \"/home/", word(), "\"\ngroups: [", word(), ", ", word(), ", sudo]\n");
        out += "keys:\n";
        for (unsigned k = 0, count = 1 + pick(3); k < count; ++k) {
            out += "  - type: ssh-ed25519\n    key: AAAAC3NzaC1lZDI1NTE5AAAAI";
            for (int c = 0; c < 40; ++c)
                out += static_cast<char>('A' + pick(26));
            add(out, "\n    comment: '", word(), "@", word(), "'\n");
        }
    }

    void cron(std::string& out, int n) {
        head(out, "cron", n);
        add(out, "schedule: \"*/", num(1 + pick(59)), " * * * *\"\n");
        add(out, "command: /usr/local/bin/", word(), " --", word(), " > /var/log/", word(),
            ".log 2>&1\n");
        add(out, "user: root\nenabled: ", pick(2) ? "yes" : "True", "\n");
        content(out, "script", 4 + static_cast<int>(pick(12)));
    }
};

const std::string& stream() {
    static const std::string bytes = StreamGenerator().generate(targetBytes);
    return bytes;
}

// Read every document, write its normalised form and hash it, as a run does with a job.
// Returns the number of documents, or -1 with the error text.
long pipeline(const std::string& input, std::string& error) {
    morl::DocumentReader reader(input);
    long documents = 0;
    for (;;) {
        morl::Result<std::optional<morl::Document>> read = reader.read();
        if (!read.ok()) {
            error = read.error().text;
            return -1;
        }
        if (!read.value())
            return documents;
        std::string hash = morl::hashDoc(morl::normalisedForm(*read.value()));
        benchmark::DoNotOptimize(hash.data());
        ++documents;
    }
}

// libyaml's parser alone: every event of the stream, then nothing.
bool libyamlEvents(const std::string& input, std::string& error) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    bool ok = true;
    for (bool done = false; !done;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            error = parser.problem ? parser.problem : "libyaml failed";
            ok = false;
            break;
        }
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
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

// The writer alone, over documents read beforehand (the first tenth of the stream).
void normalisedFormOnly(benchmark::State& state) {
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

BENCHMARK(readNormaliseHash)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(libyamlParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(normalisedFormOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The two measurements taken in turn, best of several rounds each, so that load from other
// processes affects both alike; prints both rates and their ratio.
void printRatio(int rounds) {
    const std::string& input = stream();
    double bestPipeline = 1e300;
    double bestParser = 1e300;
    std::string error;
    for (int round = 0; round < rounds; ++round) {
        double start = threadSeconds();
        if (pipeline(input, error) < 0) {
            std::printf("pipeline failed: %s\n", error.c_str());
            return;
        }
        double middle = threadSeconds();
        if (!libyamlEvents(input, error)) {
            std::printf("libyaml failed: %s\n", error.c_str());
            return;
        }
        double end = threadSeconds();
        bestPipeline = std::min(bestPipeline, middle - start);
        bestParser = std::min(bestParser, end - middle);
    }
    double megabytes = static_cast<double>(input.size()) / 1e6;
    std::printf("\nstream: %.1f MB; best of %d interleaved rounds, thread CPU time\n", megabytes,
                rounds);
    std::printf("read + normalised form + hash: %8.1f MB/s\n", megabytes / bestPipeline);
    std::printf("libyaml events only:           %8.1f MB/s\n", megabytes / bestParser);
    std::printf("pipeline takes %.2fx the time of bare libyaml (goal: at most 2x)\n",
                bestPipeline / bestParser);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    stream(); // generated once, outside the timings
    benchmark::RunSpecifiedBenchmarks();
    printRatio(7);
    benchmark::Shutdown();
    return 0;
}
