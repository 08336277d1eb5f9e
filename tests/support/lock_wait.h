#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace morl::testing {

// Where a test must know that another thread waits for a lock, /proc is the only witness; the
// helpers below poll it (the pause between looks orders nothing).

// What one thread of a process is doing, as /proc tells it: whether it sleeps in the futex
// system call (where a thread waits for a lock that another holds), and the futex's address.
struct ThreadWait {
    bool sleepingOnFutex = false;
    std::uintptr_t futex = 0;
};

inline ThreadWait threadWait(pid_t pid, pid_t tid) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold blanks.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
        return {};
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    std::string address;
    if (!(syscallFile >> number >> address) || number != SYS_futex)
        return {};
    return {true, static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16))};
}

// Waits until thread tid sleeps on the futex at address `lock`; false after 20 s.
inline bool waitUntilWaitingFor(pid_t pid, pid_t tid, const void* lock) {
    for (int i = 0; i < 20000; ++i) {
        ThreadWait wait = threadWait(pid, tid);
        if (wait.sleepingOnFutex && wait.futex == reinterpret_cast<std::uintptr_t>(lock))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The threads of process pid.
inline std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    return threads;
}

// Waits until a thread of process pid that is not among known sleeps on a futex: a thread
// started for a new connection does so only when it waits for a lock that another holds.
// False after 20 s.
inline bool waitUntilANewThreadWaits(pid_t pid, const std::vector<pid_t>& known) {
    for (int i = 0; i < 20000; ++i) {
        for (pid_t tid : threadsOf(pid)) {
            if (std::find(known.begin(), known.end(), tid) == known.end() &&
                threadWait(pid, tid).sleepingOnFutex)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace morl::testing
