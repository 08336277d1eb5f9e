// Peak memory of the real daemon, measured from outside while it serves big jobs.
//
// The daemon runs as the service unit runs it: the real morld binary, as root, in a private
// mount namespace (support/daemon.h). Before each measured phase the benchmark resets the
// daemon's peak resident set size (writing 5 to /proc/<pid>/clear_refs) and afterwards reads
// it back (VmHWM in /proc/<pid>/status). Each phase prints one line of key=value figures:
//
//   memory case=<case> phase=<phase> data_bytes=<n> start_rss_bytes=<n> peak_rss_bytes=<n>
//          peak_over_data=<peak / data>
//
// Cases (all by default, or those named with --case):
//   job_100MB     a job of about 100 MB of entity documents in one data chunk; its first run
//                 creates every entity, the measured second job (chunk and run) compares them
//   chunk_1GiB    one data chunk of 1 GiB of documents: accepted, then run
//   script_1GB    one entity script printing 1 GB, streamed to the client
//
// Usage: memory_bench [--morld PATH] [--case NAME]... [--scale F]
// --scale multiplies every data size (for a quick try: --scale 0.05).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/daemon.h"
#include "support/figures.h"

namespace {

using namespace morl::bench;

// A figure of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
std::size_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// Resets the peak to the current resident set size.
void resetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    if (!out)
        throw std::runtime_error("cannot reset the peak resident set size");
}

// One POST on a connection of its own; returns the last bytes of the reply's body, read to
// its end. The body is sent straight from the caller's string.
std::string postKeepingTail(const std::string& socketPath, const std::string& body) {
    std::string tail;
    post(socketPath, body, [&](std::string_view bytes, long long) {
        tail.append(bytes);
        if (tail.size() > (1 << 17))
            tail.erase(0, tail.size() - (1 << 16));
    });
    return tail;
}

// Entity documents of kind "file" totalling at least bytes, each with a text of about
// perDocument bytes in a literal block and a few small fields.
std::string documents(std::size_t bytes, std::size_t perDocument) {
    const std::string line = "    " + std::string(59, 'x') + "\n"; // 64 bytes
    std::string text;
    for (std::size_t i = 0; i < perDocument / line.size(); ++i)
        text += line;
    std::string out;
    out.reserve(bytes + perDocument + 256);
    for (std::size_t n = 0; out.size() < bytes; ++n) {
        char id[32];
        std::snprintf(id, sizeof id, "f%06zu", n);
        out += "---\nkind: file\nid: ";
        out += id;
        out += "\nmode: \"0644\"\nowner: root\ntags: [web, config, managed]\ncontent: |\n";
        out += text;
    }
    return out;
}

struct Figures {
    std::string caseName;
    std::string phase;
    std::size_t dataBytes;
    std::size_t startRss;
    std::size_t peakRss;
};

void print(const Figures& f) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f",
                  static_cast<double>(f.peakRss) / static_cast<double>(f.dataBytes));
    std::cout << "memory case=" << f.caseName << " phase=" << f.phase
              << " data_bytes=" << f.dataBytes << " start_rss_bytes=" << f.startRss
              << " peak_rss_bytes=" << f.peakRss << " peak_over_data=" << ratio << std::endl;
}

// The table row of a phase whose goal is a peak below limit times the data.
void printRatioRow(const std::string& figure, const Figures& f, double limit) {
    double ratio = static_cast<double>(f.peakRss) / static_cast<double>(f.dataBytes);
    char goal[32];
    std::snprintf(goal, sizeof goal, "< %gx", limit);
    printRow(figure, formatBytes(static_cast<double>(f.peakRss)),
             formatBytes(static_cast<double>(f.dataBytes)), formatRatio(ratio), goal,
             ratio < limit);
}

// Runs step with the peak reset before it and returns the figures.
template <class Step>
Figures measure(Daemon& daemon, const std::string& caseName, const std::string& phase,
                std::size_t dataBytes, Step step) {
    resetPeak(daemon.pid());
    std::size_t start = statusBytes(daemon.pid(), "VmRSS");
    step();
    Figures f{caseName, phase, dataBytes, start, statusBytes(daemon.pid(), "VmHWM")};
    print(f);
    return f;
}

// A daemon whose "file" entity succeeds without a word. The log goes nowhere: a run logs its
// whole data, and a gigabyte of it on the disk would only slow the benchmark down.
void startWithQuietScripts(Daemon& daemon) {
    daemon.addScript("file", "#!/bin/sh\nexit 0\n");
    daemon.logToNull();
    daemon.start();
}

void jobCase(const std::string& binary, double scale) {
    Daemon daemon(binary);
    startWithQuietScripts(daemon);
    const std::string sock = daemon.socketPath();
    const std::string data =
        documents(static_cast<std::size_t>(100e6 * scale), static_cast<std::size_t>(100e3));
    auto job = [&] {
        expectIn(post(sock, beginDocument("big")).body, "Provisioning started for big\n");
        expectIn(post(sock, data).body, "Data accepted\n");
        expectIn(postKeepingTail(sock, endDocument("big")),
                 "[morl] Provisioning succeeded for big\n");
    };
    job(); // first run: creates
    Figures f = measure(daemon, "job_100MB", "second_job", data.size(), job);
    printRatioRow("memory: job of " + formatBytes(static_cast<double>(data.size())) +
                      ", second run (compares)",
                  f, 3);
}

void chunkCase(const std::string& binary, double scale) {
    Daemon daemon(binary);
    startWithQuietScripts(daemon);
    const std::string sock = daemon.socketPath();
    const std::string data = documents(static_cast<std::size_t>(std::pow(2.0, 30) * scale),
                                       static_cast<std::size_t>(16e6 * std::min(scale * 8, 1.0)));
    const std::string size = formatBytes(static_cast<double>(data.size()));
    expectIn(post(sock, beginDocument("huge")).body, "Provisioning started for huge\n");
    Figures accepted = measure(daemon, "chunk_1GiB", "accept", data.size(),
                               [&] { expectIn(post(sock, data).body, "Data accepted\n"); });
    printRatioRow("memory: one data chunk of " + size + ", accepted", accepted, 2);
    Figures run = measure(daemon, "chunk_1GiB", "run", data.size(), [&] {
        expectIn(postKeepingTail(sock, endDocument("huge")),
                 "[morl] Provisioning succeeded for huge\n");
    });
    printRatioRow("memory: one data chunk of " + size + ", its run (creates)", run, 3);
}

void scriptCase(const std::string& binary, double scale) {
    Daemon daemon(binary);
    const auto bytes = static_cast<std::size_t>(1e9 * scale);
    // Lines of 1,000 bytes with their line feed.
    daemon.addScript("loud", "#!/bin/sh\n/usr/bin/yes " + std::string(999, 'y') +
                                 " | /usr/bin/head -c " + std::to_string(bytes) + "\n");
    daemon.start();
    const std::string sock = daemon.socketPath();
    expectIn(post(sock, beginDocument("loud")).body, "Provisioning started for loud\n");
    expectIn(post(sock, "kind: loud\nid: l\n").body, "Data accepted\n");
    std::size_t received = 0;
    Figures f = measure(daemon, "script_1GB", "run", bytes, [&] {
        std::string tail;
        post(sock, endDocument("loud"), [&](std::string_view piece, long long) {
            received += piece.size();
            tail.append(piece);
            if (tail.size() > 8192)
                tail.erase(0, tail.size() - 4096);
        });
        expectIn(tail, "[morl] Provisioning succeeded for loud\n");
    });
    if (received < bytes)
        throw std::runtime_error("the client received " + std::to_string(received) + " bytes");
    constexpr double flat = 20e6;
    printRow("memory: a script printing " + formatBytes(static_cast<double>(bytes)),
             formatBytes(static_cast<double>(f.peakRss)),
             formatBytes(static_cast<double>(bytes)) + " printed", "-", "flat < 20 MB",
             static_cast<double>(f.peakRss) < flat);
}

} // namespace

int main(int argc, char** argv) {
    std::string binary;
    std::vector<std::string> cases;
    double scale = 1.0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--morld" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--case" && i + 1 < argc) {
            cases.push_back(argv[++i]);
        } else if (arg == "--scale" && i + 1 < argc) {
            scale = std::stod(argv[++i]);
        } else {
            std::cerr << "usage: memory_bench [--morld PATH] [--case NAME]... [--scale F]\n";
            return 2;
        }
    }
    if (cases.empty())
        cases = {"job_100MB", "chunk_1GiB", "script_1GB"};
    std::cout << "memory load_average_before=" << loadAverage() << std::endl;
    try {
        for (const std::string& c : cases) {
            if (c == "job_100MB")
                jobCase(binary, scale);
            else if (c == "chunk_1GiB")
                chunkCase(binary, scale);
            else if (c == "script_1GB")
                scriptCase(binary, scale);
            else
                throw std::runtime_error("unknown case " + c);
        }
    } catch (const std::exception& e) {
        std::cerr << "memory_bench: " << e.what() << "\n";
        return 1;
    }
    std::cout << "memory load_average_after=" << loadAverage() << std::endl;
    return 0;
}
