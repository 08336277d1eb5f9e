/*
 * Moves bytes through raw descriptors until all are written or end of file is reached, retrying
 * calls that a signal interrupts and returning other failures to the caller.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/syserror.h"

namespace morl {

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO; // a file that takes nothing now will take nothing more
        // After a short write only the tail remains: if 4 of 10 bytes went out, the next pass
        // offers 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Result<std::string> readWholeFile(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return systemError("open", path, EINVAL);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return systemError("open", path, errno);
    std::string content;
    struct stat info {};
    // The size is only a hint: when fstat fails or reports 0, the loop below still reads to the
    // end.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            // Bytes read so far are dropped; EINTR alone loops again.
            return systemError("read", path, errno);
        }
    }
}

} // namespace morl
