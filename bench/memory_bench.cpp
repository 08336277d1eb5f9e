// Peak memory of the real daemon, measured from outside while it serves big jobs.
//
// The daemon runs as in the end-to-end tests: the real morld binary, as root, in a private
// mount namespace. Before each measured phase the benchmark resets the daemon's peak resident
// set size (writing 5 to /proc/<pid>/clear_refs) and afterwards reads it back (VmHWM in
// /proc/<pid>/status). Each phase prints one line of key=value figures:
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

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/daemon_harness.h"

namespace {

using morl::testing::Daemon;

const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";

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

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// One POST on a connection of its own ("Connection: close"). Returns the last keep bytes of
// the reply, read to its end; the body is sent straight from the caller's string.
std::string post(const std::string& socketPath, const std::string& body,
                 std::size_t keep = 1 << 16) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to " + socketPath);
    std::string head = "POST / HTTP/1.1\r\nHost: morl\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    for (std::string_view part : {std::string_view(head), std::string_view(body)}) {
        while (!part.empty()) {
            ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("cannot send the request");
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::string tail;
    std::vector<char> chunk(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        tail.append(chunk.data(), static_cast<std::size_t>(n));
        if (tail.size() > 2 * keep)
            tail.erase(0, tail.size() - keep);
    }
    ::close(fd);
    return tail;
}

void expectIn(const std::string& reply, const std::string& text) {
    if (reply.find(text) == std::string::npos)
        throw std::runtime_error("expected \"" + text + "\" in the reply, got:\n" +
                                 reply.substr(reply.size() > 2000 ? reply.size() - 2000 : 0));
}

std::string beginDocument(const std::string& project) {
    return "kind: " + beginKind + "\nid: " + project + "\n";
}

std::string endDocument(const std::string& project) {
    return "kind: " + endKind + "\nid: " + project + "\n";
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

void startWithQuietScripts(Daemon& daemon, const std::string& binary) {
    daemon.addScript("file", "#!/bin/sh\nexit 0\n");
    if (!binary.empty())
        daemon.useBinary(binary);
    daemon.start();
}

void jobCase(const std::string& binary, double scale) {
    Daemon daemon;
    startWithQuietScripts(daemon, binary);
    const std::string sock = daemon.socketPath();
    const std::string data =
        documents(static_cast<std::size_t>(100e6 * scale), static_cast<std::size_t>(100e3));
    auto job = [&] {
        expectIn(post(sock, beginDocument("big")), "Provisioning started for big\n");
        expectIn(post(sock, data), "Data accepted\n");
        expectIn(post(sock, endDocument("big")), "[morl] Provisioning succeeded for big\n");
    };
    job(); // first run: creates
    measure(daemon, "job_100MB", "second_job", data.size(), job);
}

void chunkCase(const std::string& binary, double scale) {
    Daemon daemon;
    startWithQuietScripts(daemon, binary);
    const std::string sock = daemon.socketPath();
    const std::string data = documents(static_cast<std::size_t>(std::pow(2.0, 30) * scale),
                                       static_cast<std::size_t>(16e6 * std::min(scale * 8, 1.0)));
    expectIn(post(sock, beginDocument("huge")), "Provisioning started for huge\n");
    measure(daemon, "chunk_1GiB", "accept", data.size(),
            [&] { expectIn(post(sock, data), "Data accepted\n"); });
    measure(daemon, "chunk_1GiB", "run", data.size(), [&] {
        expectIn(post(sock, endDocument("huge")), "[morl] Provisioning succeeded for huge\n");
    });
}

void scriptCase(const std::string& binary, double scale) {
    Daemon daemon;
    const auto bytes = static_cast<std::size_t>(1e9 * scale);
    // Lines of 1,000 bytes with their line feed.
    daemon.addScript("loud", "#!/bin/sh\n/usr/bin/yes " + std::string(999, 'y') +
                                 " | /usr/bin/head -c " + std::to_string(bytes) + "\n");
    if (!binary.empty())
        daemon.useBinary(binary);
    daemon.start();
    const std::string sock = daemon.socketPath();
    expectIn(post(sock, beginDocument("loud")), "Provisioning started for loud\n");
    expectIn(post(sock, "kind: loud\nid: l\n"), "Data accepted\n");
    measure(daemon, "script_1GB", "run", bytes, [&] {
        expectIn(post(sock, endDocument("loud")), "[morl] Provisioning succeeded for loud\n");
    });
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
