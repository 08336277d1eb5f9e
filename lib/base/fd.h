#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace morl {

// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all of bytes to fd, resuming after interruptions and short writes. Returns 0, or the
// errno of the write that failed (EIO for a write that takes nothing).
int writeAll(int fd, std::string_view bytes);

// Reads a whole file. Errors name the step that failed ("open" or "read") and the path, and
// carry the error number. A NUL in the path is refused (EINVAL), since the system would read
// a path cut short at it.
Result<std::string> readWholeFile(const std::string& path);

} // namespace morl
