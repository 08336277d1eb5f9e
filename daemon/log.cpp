#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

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

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to report a failing log; drop the rest of the line
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void logLine(std::string_view message) {
    std::string line = timestampNow();
    line.append(message);
    if (line.back() != '\n')
        line.push_back('\n');
    std::lock_guard<std::mutex> guard(logLock());
    writeAll(STDERR_FILENO, line);
}

} // namespace morl
