#include "base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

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

// Writes every byte of the pieces in order, resuming after interruptions and short writes.
// Nowhere to report a failing log line: it is given up.
void writeAllPieces(std::vector<iovec> pieces) {
    std::size_t next = 0;
    while (next < pieces.size()) {
        int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
        ssize_t n = ::writev(STDERR_FILENO, &pieces[next], count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].iov_len)
            left -= pieces[next++].iov_len;
        if (next < pieces.size()) {
            pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
            pieces[next].iov_len -= left;
        }
    }
}

} // namespace

void logLine(std::string_view message) {
    logLine({message});
}

void logLine(std::initializer_list<std::string_view> pieces) {
    std::string stamp = timestampNow();
    std::vector<iovec> line;
    line.push_back({stamp.data(), stamp.size()});
    char last = stamp.back();
    for (std::string_view piece : pieces) {
        if (piece.empty())
            continue;
        line.push_back({const_cast<char*>(piece.data()), piece.size()});
        last = piece.back();
    }
    static constexpr char lineFeed[] = "\n";
    if (last != '\n')
        line.push_back({const_cast<char*>(lineFeed), 1});
    std::lock_guard<std::mutex> guard(logLock());
    writeAllPieces(std::move(line));
}

} // namespace morl
