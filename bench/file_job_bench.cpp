// Whole-process benchmark of the shipped file kind: the real morld, in a private mount
// namespace, applies a job of N file documents (76-byte contents, mode 0644) with the shipped
// file kind, and each job is set beside its floor, N bare posix_spawns of a trivial static
// program, measured in the same run right before it. The three jobs of a round:
//   create     the first job: N creates (no state file, no files)
//   unchanged  the same job again: N compares, nothing written
//   changed    the job with M contents changed: M compares that fail and M updates
// Every job is timed from its begin request to the verdict of its end request. Each job is
// divided by the floor measured just before it, so that a machine whose load changes from
// one minute to the next still gives comparable ratios; the ratio shown is the median of a
// job's ratios over the rounds.
//
// Usage: file_job_bench [--rounds R] [--files N] [--changed M] [--kind PROGRAM]   (as root)
// --kind runs another build of the file kind in its place, to compare builds.
//
// Output, one figure a line, "key=value" fields for scripts/bench:
//   file_job_bench rounds=R files=N changed=M load_before=L load_after=L kind=PROGRAM
//   figure=floor median_ms=... min_ms=... max_ms=... cpu_ms=...
//   figure=create median_ms=... min_ms=... max_ms=... cpu_ms=... ratio=... ratio_min=...
//     ratio_max=... cpu_ratio=... goal=1.5 met=yes
// cpu_ms is processor time: for a job, the daemon's with the kinds it waited for and the
// client's; for the floor, the starting process's with the programs it waited for.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double goal = 1.5;
const std::string machineID = "f11e10bbe2c400000000000000000001";

// Mounts the daemon's fixed locations over directories of the benchmark, keeps temporary
// documents on a tmpfs as the service unit does (TMPDIR=/run/morl), then becomes morld.
// Arguments: benchmark directory, morld binary.
const char* wrapperScript = R"SH(set -e
T="$1"
mount -t tmpfs tmpfs "$T/ov"
overlay() {
    mkdir -p "$T/ov$1/upper" "$T/ov$1/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$T/ov$1/upper,workdir=$T/ov$1/work" "$1"
}
{ [ -d /etc/morl ] && [ -f /etc/machine-id ]; } || overlay /etc
[ -d /var/lib/morl ] || overlay /var/lib
mkdir -p /etc/morl /var/lib/morl
[ -f /etc/machine-id ] || : > /etc/machine-id
mount --bind "$T/run" /run
mount --bind "$T/etc-morl" /etc/morl
mount --bind "$T/var-lib-morl" /var/lib/morl
mount --bind "$T/machine-id" /etc/machine-id
mkdir -p /run/morl
mount -t tmpfs -o mode=0700 tmpfs /run/morl
export TMPDIR=/run/morl
exec "$2" 2>"$T/stderr" >/dev/null </dev/null
)SH";

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Processor time, in milliseconds, of this process and of its children that were waited for.
double ownCPUms() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

// The same for another process, from /proc (clock-tick resolution).
double processCPUms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 17; ++i)
        if (i >= 14) // utime, stime, cutime, cstime
            ticks += std::stod(field);
    return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One HTTP/1.1 POST on a connection of its own; returns the whole raw reply.
std::string post(const std::string& socketPath, const std::string& body) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + socketPath);
    }
    std::string request = "POST / HTTP/1.1\r\nHost: morl\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot send");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// The daemon in its namespace, with the shipped file kind as /etc/morl/entities/file.
class Daemon {
public:
    explicit Daemon(const std::string& fileKind) {
        char pattern[] = "/tmp/morl-file-job-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        for (const char* sub : {"/ov", "/run", "/etc-morl/entities", "/var-lib-morl", "/target"})
            std::filesystem::create_directories(dir_ + sub);
        std::filesystem::create_symlink(fileKind, dir_ + "/etc-morl/entities/file");
        writeFile(dir_ + "/machine-id", machineID + "\n");
        writeFile(dir_ + "/wrapper.sh", wrapperScript);

        std::vector<std::string> args = {"unshare", "--mount",   "--propagation",
                                         "private", "/bin/sh",   dir_ + "/wrapper.sh",
                                         dir_,      MORLD_BINARY};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start unshare");
        for (int attempt = 0; attempt < 3000; ++attempt) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                throw std::runtime_error("morld exited at start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("morld did not start listening");
    }
    ~Daemon() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& dir() const { return dir_; }
    std::string socketPath() const { return dir_ + "/run/morl.sock"; }

    // A fresh start for the create job: no state file, no files.
    void reset() const {
        std::filesystem::remove(dir_ + "/var-lib-morl/state/" + machineID + "/bench.yaml");
        for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/target"))
            std::filesystem::remove(entry.path());
    }

    // Runs one whole job; returns its milliseconds and its processor time (the daemon with
    // the kinds it ran, and this client), or throws when it did not succeed.
    std::pair<double, double> job(const std::string& documents) const {
        double cpuBefore = processCPUms(pid_) + ownCPUms();
        auto start = Clock::now();
        post(socketPath(),
             "kind: morl.internal/begin\nid: bench\nannotations:\n    pwd: " + dir_ + "\n");
        post(socketPath(), documents);
        std::string reply = post(socketPath(), "kind: morl.internal/end\nid: bench\n");
        auto end = Clock::now();
        double cpu = processCPUms(pid_) + ownCPUms() - cpuBefore;
        if (reply.find("[morl] Provisioning succeeded for bench") == std::string::npos)
            throw std::runtime_error("the job failed:\n" + reply.substr(0, 2000));
        return {std::chrono::duration<double, std::milli>(end - start).count(), cpu};
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// The documents of the job; contents 76 bytes each, those below `changed` in their second
// version.
std::string documents(const std::string& target, int files, int changed) {
    std::string out;
    for (int i = 0; i < files; ++i) {
        char head[48];
        std::snprintf(head, sizeof head, "file %04d of the file job, version %d ", i,
                      i < changed ? 2 : 1);
        std::string text = head;
        text.resize(75, '.'); // and the line feed: 76 bytes
        char id[16];
        std::snprintf(id, sizeof id, "f%04d", i);
        out += std::string(i ? "---\n" : "") + "kind: file\nid: " + id + "\npath: " + target + "/" +
               id + "\nmode: \"0644\"\ncontent: |\n    " + text + "\n";
    }
    return out;
}

// N bare starts of the trivial static program, each waited for: milliseconds and processor
// time (of this process starting them, and of them).
std::pair<double, double> floorMs(int starts) {
    char program[] = MORL_FLOOR_PROGRAM;
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    double cpuBefore = ownCPUms();
    auto start = Clock::now();
    for (int i = 0; i < starts; ++i) {
        pid_t pid;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0)
            throw std::runtime_error("cannot start the floor program");
        int status;
        ::waitpid(pid, &status, 0);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {ms, ownCPUms() - cpuBefore};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The times of one job over the rounds, and each one's ratio to the floor measured before it;
// wall-clock time decides the goal, processor time shows the cost apart from waiting.
struct Series {
    const char* name;
    std::vector<double> ms, ratios, cpuMs, cpuRatios;

    void print(bool withRatio) const {
        auto [low, high] = std::minmax_element(ms.begin(), ms.end());
        std::printf("figure=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f cpu_ms=%.1f", name,
                    median(ms), *low, *high, median(cpuMs));
        if (withRatio) {
            auto [rlow, rhigh] = std::minmax_element(ratios.begin(), ratios.end());
            double ratio = median(ratios);
            std::printf(" ratio=%.2f ratio_min=%.2f ratio_max=%.2f cpu_ratio=%.2f goal=%.1f "
                        "met=%s",
                        ratio, *rlow, *rhigh, median(cpuRatios), goal,
                        ratio <= goal ? "yes" : "no");
        }
        std::printf("\n");
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 5, files = 500, changed = 50;
    std::string kind = MORL_FILE_KIND;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (option == "--kind")
            kind = argv[i + 1];
        else if (option == "--rounds")
            rounds = value;
        else if (option == "--files")
            files = value;
        else if (option == "--changed")
            changed = value;
    }
    if (rounds < 1 || files < 1 || changed < 0 || changed > files) {
        std::fprintf(stderr, "usage: file_job_bench [--rounds R] [--files N] [--changed M] "
                             "[--kind PROGRAM]\n");
        return 2;
    }
    try {
        std::string loadBefore = loadAverage();
        Daemon daemon(kind);
        std::string original = documents(daemon.dir() + "/target", files, 0);
        std::string modified = documents(daemon.dir() + "/target", files, changed);
        Series floor{"floor", {}, {}, {}, {}}, create{"create", {}, {}, {}, {}},
            unchanged{"unchanged", {}, {}, {}, {}}, changedJob{"changed", {}, {}, {}, {}};
        // One warm-up round, not counted: page cache, the daemon's first allocations.
        daemon.reset();
        daemon.job(original);
        floorMs(files);
        auto measure = [&](Series& series, const std::string& docs) {
            auto [base, baseCPU] = floorMs(files);
            floor.ms.push_back(base);
            floor.cpuMs.push_back(baseCPU);
            auto [ms, cpu] = daemon.job(docs);
            series.ms.push_back(ms);
            series.ratios.push_back(ms / base);
            series.cpuMs.push_back(cpu);
            series.cpuRatios.push_back(cpu / baseCPU);
        };
        for (int round = 0; round < rounds; ++round) {
            daemon.reset();
            measure(create, original);
            measure(unchanged, original);
            measure(changedJob, modified);
        }
        std::printf("file_job_bench rounds=%d files=%d changed=%d load_before=%s load_after=%s "
                    "kind=%s\n",
                    rounds, files, changed, loadBefore.c_str(), loadAverage().c_str(),
                    kind.c_str());
        floor.print(false);
        for (const Series* s : {&create, &unchanged, &changedJob})
            s->print(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_job_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
