#include "log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "fd.h"

namespace morl {

namespace {

// Never destroyed, so that threads still running while the process exits can log.
std::mutex& logLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::string timestampNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
}

} // namespace

void logLine(std::string_view message) {
    std::string line = timestampNow();
    line.append(message);
    if (line.back() != '\n')
        line.push_back('\n');
    std::lock_guard<std::mutex> guard(logLock());
    writeAll(STDERR_FILENO, line); // nowhere to report a failing log line
}

} // namespace morl
