#include "fd.h"

#include <cerrno>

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
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace morl
