#pragma once

// How a kind reaches a path. The kinds run as root on paths that sit in directories ordinary
// users may own, so a path is never handed to the kernel whole: it is walked from "/" one
// component at a time with O_PATH | O_NOFOLLOW, holding a descriptor of each directory. A
// symbolic link on the way is followed only when root owns it and only root can write the
// directory holding it (/lib on a merged /usr, /var/run); any other link stops the walk.
// Everything after the walk goes through the held descriptor: *at calls with
// AT_SYMLINK_NOFOLLOW on the last component, fchown and fchmod on opened files, temporary
// names made at random and created with O_EXCL in the held directory, renameat there.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morl::entity {

// An owned descriptor, closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Why a walk stopped: the errno of the failed call, and whether a link was refused (then the
// text says which, and why). For a system failure the text names the path that failed.
struct WalkError {
    int err = 0;
    bool refused = false;
    std::string text;
};

// A held directory, and the path it was reached by.
struct Held {
    Fd dir;
    std::string path;
};

// Whose directories a walk trusts with something that decides what root does (a guard, a
// working directory, a program): root's, and an account's own where a command runs as that
// account. A trusted directory belongs to one of them and no group and no others can write
// it. A sticky directory of theirs that others can write (/tmp) may lie on the way, since no
// one else can rename or remove what it holds; the trusted entry below it is checked in turn.
struct Trust {
    bool accountToo = false; // the account's directories are trusted besides root's
    uid_t account = 0;
    std::string accountName; // for messages
};

// What a walk may do beside opening: create missing directories (root-owned, mode 0755),
// each one's path appended to created; and trust, when given, which refuses every directory
// on the way that it does not trust, and a missing name in a directory that others can write.
struct WalkOptions {
    bool createMissing = false;
    std::vector<std::string>* created = nullptr;
    const Trust* trust = nullptr;
};

// The directory at path (absolute, in plain form, "/" included), reached as described above.
// The descriptor is an O_PATH one: good for *at calls, not for reading.
Held walkDirectory(std::string_view path, WalkError& error, const WalkOptions& options = {});

// The parent directory of path (absolute, plain, not "/") and its last component.
struct Parent {
    Held held;
    std::string name;
};
Parent walkParent(std::string_view path, WalkError& error, const WalkOptions& options = {});

// A descriptor of the last component held below dir, never followed: the entry's own status
// (lstat) in info. ENOENT when missing.
int lookAt(int dir, const std::string& name, struct stat& info);

// Opens name in dir with flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK (a FIFO swapped in must
// not hang the open), and checks that what was opened is the entry described by expected
// (same device and inode, as found by lookAt). -1 with errno set otherwise (ESTALE when the
// entry changed in between).
int openSame(int dir, const std::string& name, int flags, const struct stat& expected);

// A fresh random name beside name: ".<name>.morl.<8 hex digits>".
std::string temporaryName(std::string_view name);

// Creates a new regular file with a random name in dir, exclusively and without following
// a link (mode 0600). Pre-planted names are skipped. Returns the descriptor, and its name in
// temp; -1 with errno set when it cannot.
int createTemporary(int dir, std::string_view name, std::string& temp);

// Renames temp over name in dir, then checks that name is now the file written (its status
// in written): a temporary file that someone swapped for something else before the rename
// shows here. 0, or the errno (ESTALE for a swapped file).
int replaceWith(int dir, const std::string& temp, const std::string& name,
                const struct stat& written);

// Opens the file rel beneath the directory base (a descriptor): no absolute path, no ".."
// above base, no link that leads out of it. -1 with errno set (EXDEV for an escape).
int openBeneath(int base, const std::string& rel, int flags);

// Reads the target of the link name in dir, exactly as stored. -1 with errno set.
int readLinkAt(int dir, const std::string& name, std::string& target);

} // namespace morl::entity
