#include "tempdoc.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/syserror.h"

namespace morl {

namespace {

// How many taken names to step over before giving up; only a directory flooded with our own
// names, or an attacker creating them, gets anywhere near it.
constexpr int maxNameAttempts = 10000;

// The number in a temporary document's name. It need not be unpredictable to be safe (the
// exclusive creation is what protects the file), so it never waits for the entropy pool.
std::uint32_t randomNumber() {
    std::uint32_t n = 0;
    if (getrandom(&n, sizeof n, GRND_INSECURE) == sizeof n)
        return n;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == sizeof n)
        return n;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(getpid()) ^
           static_cast<std::uint32_t>(now.tv_sec);
}

// Writes the pieces one after another with as few calls as the system allows, resuming after
// interruptions and short writes. Returns 0, or the errno of the write that failed (EIO for a
// write that takes nothing).
int writePieces(int fd, std::initializer_list<std::string_view> pieces) {
    std::vector<iovec> parts;
    for (std::string_view piece : pieces)
        if (!piece.empty())
            parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    std::size_t next = 0;
    while (next < parts.size()) {
        int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
        ssize_t n = ::writev(fd, &parts[next], count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        auto left = static_cast<std::size_t>(n);
        while (next < parts.size() && left >= parts[next].iov_len)
            left -= parts[next++].iov_len;
        if (next < parts.size()) {
            parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
            parts[next].iov_len -= left;
        }
    }
    return 0;
}

} // namespace

std::string tempDocDir(const char* tmpdir) {
    if (tmpdir == nullptr || *tmpdir == '\0')
        return "/tmp";
    return tmpdir;
}

Result<TempDoc> TempDoc::create(std::string_view directory,
                                std::initializer_list<std::string_view> pieces) {
    std::string dir(directory.empty() ? std::string_view("/tmp") : directory);
    if (dir.back() != '/')
        dir.push_back('/');
    dir.append("morl");

    for (int attempt = 0;; ++attempt) {
        std::string path = dir + std::to_string(randomNumber());
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            int err = errno;
            if (err == EEXIST && attempt + 1 < maxNameAttempts)
                continue;
            if (err == EINTR)
                continue;
            return systemError("open", path, err);
        }
        // From here on the file is ours: the object removes it on every failure below.
        TempDoc doc(std::move(path));
        if (int err = writePieces(fd.get(), pieces); err != 0)
            return systemError("write", doc.path_, err);
        // Some file systems report a failed write only when the file is closed.
        if (::close(fd.release()) != 0 && errno != EINTR)
            return systemError("close", doc.path_, errno);
        return doc;
    }
}

TempDoc::TempDoc(TempDoc&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDoc& TempDoc::operator=(TempDoc&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDoc::~TempDoc() {
    remove();
}

void TempDoc::remove() {
    if (!path_.empty())
        ::unlink(path_.c_str()); // a script may already have removed it; nothing to report
    path_.clear();
}

} // namespace morl
