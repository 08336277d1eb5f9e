// The cost per host of a fleet apply: simulated machines (a real OpenSSH server on 127.0.0.1
// and a real morld with the file kind, each machine in a private mount namespace of its own),
// a project of 20 `file` documents, and `morl apply --hosts` of it to 1, 10 and 30 of them:
// first (every file created) and unchanged (every file compared).
//
// The floor is what the same machines do without the fleet machinery: each runs
// `ssh HOST morl apply DIR` of the same project, already present on it, with the same number
// of hosts at once as the fleet apply reaches (its default of 10 at a time). Fleet and floor
// alternate in every round, and which one goes first changes from round to round.
//
// Each run is measured in wall time and in the processor time of both sides: the client with
// its ssh processes, and on the machines sshd with its sessions and the daemon with its
// entity programs.
//
// Usage: fleet_bench [--rounds R] [--hosts N]... (default: 3 rounds of 1, 10 and 30 hosts).
// Each measurement prints one "name key=value ..." line; the last lines are the table rows.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "support/spawn.h"
#include "support/sshd.h"

namespace {

namespace fs = std::filesystem;
using morl::bench::SshMachines;

constexpr int documents = 20;
constexpr std::size_t atOnce = 10; // the fleet apply's default
const std::string projectID = "fleet-bench";
const std::string targetDir = "/var/lib/morl/bench-files";

// Waits for pid; adds its processor time and that of its waited-for children to cpu.
int waitFor(pid_t pid, double& cpu) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The project: 20 files of 76 bytes below the machine's /var/lib/morl.
std::string writeProject(const std::string& parent) {
    std::string dir = parent + "/" + projectID;
    fs::create_directories(dir);
    for (int i = 0; i < documents; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "f%04d", i);
        std::string content = "file " + std::string(id) + " of the fleet benchmark ";
        content.resize(75, '.');
        morl::bench::writeFile(dir + "/" + id + ".yaml",
                               "kind: file\nid: " + std::string(id) + "\npath: " + targetDir + "/" +
                                   id + "\nmode: \"0644\"\ncontent: |\n    " + content + "\n");
    }
    return dir;
}

// One measured run: wall time, and processor time of everything it made run on both sides
// (the client, ssh, sshd and its sessions, the daemons and their entity programs).
struct Measure {
    double seconds = 0;
    double cpu = 0;
};

class Bench {
public:
    Bench(std::size_t machines, const std::string& parent)
        : machines_(machines), project_(writeProject(parent)) {
        for (std::size_t i = 0; i < machines; ++i)
            fs::create_directories(machines_[i].varLibMorl("bench-files"));
    }

    // Forgets what the project did on the first hosts: no state, no files.
    void reset(std::size_t hosts) {
        for (std::size_t i = 0; i < hosts; ++i) {
            std::error_code ec;
            fs::remove(machines_[i].daemon().statePath(projectID), ec);
            for (const fs::directory_entry& entry :
                 fs::directory_iterator(machines_[i].varLibMorl("bench-files")))
                fs::remove(entry.path(), ec);
        }
    }

    // morl apply --hosts of the project to the first hosts.
    Measure fleet(std::size_t hosts, int expected) {
        std::string inventory = machines_.dir() + "/inventory";
        std::string text;
        for (std::size_t i = 0; i < hosts; ++i)
            text += machines_[i].destination() + "\n";
        morl::bench::writeFile(inventory, text);
        // The kinds are the machines'; this one need not have them.
        std::vector<std::string> argv = {MORL_BINARY, "apply", "--detailed-exitcodes",
                                         "--allow-unknown-kinds"};
        for (const std::string& option : machines_.sshOptions())
            argv.insert(argv.end(), {"--ssh-option", option});
        argv.insert(argv.end(), {"--hosts", inventory, project_});
        Measure m;
        double machines = machineSeconds(hosts);
        double start = morl::bench::wallSeconds();
        int status = waitFor(morl::bench::spawnQuiet(argv), m.cpu);
        m.seconds = morl::bench::wallSeconds() - start;
        if (status != expected)
            throw std::runtime_error("morl apply --hosts exited with " + std::to_string(status));
        m.cpu += machineSeconds(hosts) - machines;
        return m;
    }

    // ssh HOST morl apply of the project already on each of the first hosts, at most atOnce
    // at a time.
    Measure floor(std::size_t hosts) {
        std::string present = "/var/lib/morl/projects/" + projectID;
        Measure m;
        double machines = machineSeconds(hosts);
        double start = morl::bench::wallSeconds();
        std::vector<pid_t> running;
        int worst = 0;
        for (std::size_t i = 0; i < hosts; ++i) {
            if (running.size() == atOnce) {
                worst = std::max(worst, waitFor(running.front(), m.cpu));
                running.erase(running.begin());
            }
            std::vector<std::string> argv = {"ssh", "-T", "-o", "BatchMode=yes"};
            for (const std::string& option : machines_.sshOptions())
                argv.insert(argv.end(), {"-o", option});
            argv.insert(argv.end(), {"--", machines_[i].destination(), "morl apply " + present});
            running.push_back(morl::bench::spawnQuiet(argv));
        }
        for (pid_t pid : running)
            worst = std::max(worst, waitFor(pid, m.cpu));
        m.seconds = morl::bench::wallSeconds() - start;
        if (worst != 0)
            throw std::runtime_error("ssh HOST morl apply exited with " + std::to_string(worst));
        m.cpu += machineSeconds(hosts) - machines;
        return m;
    }

    // The machines' processor time so far, once the sessions that ended have been reaped.
    double machineSeconds(std::size_t hosts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double total = 0;
        for (std::size_t i = 0; i < hosts; ++i)
            total += machines_[i].cpuSeconds();
        return total;
    }

    int connections(std::size_t hosts) {
        int total = 0;
        for (std::size_t i = 0; i < hosts; ++i)
            total += machines_[i].connections();
        return total;
    }

private:
    SshMachines machines_;
    std::string project_;
};

struct Figures {
    std::vector<Measure> fleetFirst, fleetUnchanged, floorFirst, floorUnchanged;
};

std::vector<double> wall(const std::vector<Measure>& runs) {
    std::vector<double> out;
    for (const Measure& m : runs)
        out.push_back(m.seconds);
    return out;
}

std::vector<double> cpu(const std::vector<Measure>& runs) {
    std::vector<double> out;
    for (const Measure& m : runs)
        out.push_back(m.cpu);
    return out;
}

void printRows(std::size_t hosts, const Figures& f) {
    using namespace morl::bench;
    // Wall time decides; the processor time of both sides shows the cost in the machine's
    // cores, which the load of other work moves less.
    auto row = [&](const char* what, const std::vector<Measure>& fleet,
                   const std::vector<Measure>& floor) {
        double ratio = median(wall(fleet)) / median(wall(floor));
        double cpuRatio = median(cpu(fleet)) / median(cpu(floor));
        std::string name =
            "fleet: " + std::to_string(hosts) + " host" + (hosts == 1 ? "" : "s") + ", " + what;
        printRow(
            name,
            formatSeconds(median(wall(fleet))) + " (CPU " + formatSeconds(median(cpu(fleet))) + ")",
            formatSeconds(median(wall(floor))) + " (CPU " + formatSeconds(median(cpu(floor))) + ")",
            formatRatio(ratio) + " (CPU " + formatRatio(cpuRatio) + ")", "within 1.3x",
            ratio <= 1.3);
    };
    row("first apply", f.fleetFirst, f.floorFirst);
    row("unchanged", f.fleetUnchanged, f.floorUnchanged);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = static_cast<int>(morl::bench::takeOption(argc, argv, "rounds", 3));
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--hosts" && i + 1 < argc)
            sizes.push_back(std::stoul(argv[++i]));
        else if (arg.starts_with("--hosts="))
            sizes.push_back(std::stoul(arg.substr(8)));
        else {
            std::fprintf(stderr, "usage: fleet_bench [--rounds R] [--hosts N]...\n");
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {1, 10, 30};
    try {
        char pattern[] = "/tmp/morl-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::string scratch = pattern;
        {
            Bench bench(*std::max_element(sizes.begin(), sizes.end()), scratch);
            for (std::size_t hosts : sizes) {
                Figures f;
                // Puts the project on the hosts, for the floor's first round.
                bench.reset(hosts);
                bench.fleet(hosts, 2);
                for (int round = 0; round < rounds; ++round) {
                    auto fleetPair = [&] {
                        bench.reset(hosts);
                        f.fleetFirst.push_back(bench.fleet(hosts, 2));
                        f.fleetUnchanged.push_back(bench.fleet(hosts, 0));
                    };
                    auto floorPair = [&] {
                        bench.reset(hosts);
                        f.floorFirst.push_back(bench.floor(hosts));
                        f.floorUnchanged.push_back(bench.floor(hosts));
                    };
                    int before = bench.connections(hosts);
                    if (round % 2 == 0) {
                        fleetPair();
                        // One login per host and run.
                        int used = bench.connections(hosts) - before;
                        floorPair();
                        std::printf("logins hosts=%zu fleet-runs=2 logins=%d\n", hosts, used);
                    } else {
                        floorPair();
                        fleetPair();
                    }
                    std::printf("round hosts=%zu fleet-first=%.3f/%.3f fleet-unchanged=%.3f/%.3f "
                                "floor-first=%.3f/%.3f floor-unchanged=%.3f/%.3f (wall/cpu) "
                                "load=%.2f\n",
                                hosts, f.fleetFirst.back().seconds, f.fleetFirst.back().cpu,
                                f.fleetUnchanged.back().seconds, f.fleetUnchanged.back().cpu,
                                f.floorFirst.back().seconds, f.floorFirst.back().cpu,
                                f.floorUnchanged.back().seconds, f.floorUnchanged.back().cpu,
                                morl::bench::loadAverage());
                    std::fflush(stdout);
                }
                printRows(hosts, f);
                std::fflush(stdout);
            }
        }
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
