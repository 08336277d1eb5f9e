/*
 * Reads the client's inputs whole into memory under a fixed size limit, and opens paths confined
 * to a directory. readInputFile opens a path and hands the descriptor to readOpenedInput, which
 * checks type and size before reading; standard input goes straight to the bounded read. Failures
 * come back as errors naming the input, except from openBeneath, which leaves errno to its caller.
 */
#include "input_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/syserror.h"

namespace morl::client {

namespace {

const char* typeName(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFDIR:
        return "a directory";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a regular file";
    }
}

Error tooLarge(const std::string& name) {
    return Error{name + " is larger than " + std::to_string(inputMaxBytes >> 20) +
                 " MiB, the most an input file may hold"};
}

// Appends what fd holds to out, failing once out would pass inputMaxBytes.
Result<void> readBounded(int fd, const std::string& name, std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Checked before the append, so out never grows past the limit; exactly inputMaxBytes
            // still passes.
            if (out.size() + static_cast<std::size_t>(n) > inputMaxBytes)
                return tooLarge(name);
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return {};
        } else if (errno != EINTR) {
            return systemError("read", name, errno);
        }
    }
}

} // namespace

Result<std::string> readOpenedInput(int fd, const std::string& name) {
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer describes the very file that is read.
    if (::fstat(fd, &info) != 0)
        return systemError("stat", name, errno);
    if (!S_ISREG(info.st_mode))
        return Error{name + " is " + typeName(info.st_mode) + ", not a regular file"};
    // Only an early refusal: a file may grow, and those of /proc often report size 0, so
    // readBounded counts again.
    if (static_cast<std::uint64_t>(info.st_size) > inputMaxBytes)
        return tooLarge(name);
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    if (Result<void> r = readBounded(fd, name, out); !r)
        return r.error();
    return out;
}

Result<std::string> readInputFile(const std::string& path) {
    // c_str() would end at the null byte and open a different, shorter path.
    if (path.find('\0') != std::string::npos)
        return systemError("open", path, EINVAL);
    // Non-blocking, so that a FIFO is opened at once and then refused for what it is.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return systemError("open", path, errno);
    return readOpenedInput(fd.get(), path);
}

Result<std::string> readStandardInput() {
    // Read once: a fleet run reads its variables again for each set of inventory variables.
    static std::optional<Result<std::string>> read;
    // A failure is kept as well and returned at each later call, since input already consumed
    // cannot be read again.
    if (!read) {
        std::string out;
        Result<void> r = readBounded(STDIN_FILENO, "standard input", out);
        read = r ? Result<std::string>(std::move(out)) : Result<std::string>(r.error());
    }
    return *read;
}

Fd openBeneath(int root, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH refuses an absolute path too; the other flag refuses links such as those in
    // /proc/self/fd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return Fd(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
}

} // namespace morl::client
