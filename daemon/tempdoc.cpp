#include "tempdoc.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "fd.h"
#include "syserror.h"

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

} // namespace

std::string tempDocDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        return "/tmp";
    return dir;
}

Result<TempDoc> TempDoc::create(std::string_view content) {
    std::string dir = tempDocDir();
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
        if (int err = writeAll(fd.get(), content); err != 0)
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

TempDoc::~TempDoc() { remove(); }

void TempDoc::remove() {
    if (!path_.empty())
        ::unlink(path_.c_str()); // a script may already have removed it; nothing to report
    path_.clear();
}

} // namespace morl
