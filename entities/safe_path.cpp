/*
 * Resolves paths one component at a time, so that owner, mode and type are checked on descriptors
 * already held rather than on names that could change meanwhile. The walk keeps a queue of
 * components still to visit and a stack of opened directories; a link's target is put at the front
 * of the queue, and ".." pops the stack. The helpers after it work relative to a held directory: a
 * file is made under a random name, renamed into place and compared by device and inode. Failures
 * come back as an invalid descriptor, -1 or an errno value.
 */
#include "safe_path.h"
#include "base/syserror.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace morl::entity {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int maxLinks = 40;

// The components of path put in front of todo; original tells those of the walked path from
// those of a link's target.
void pushComponents(std::deque<std::pair<std::string, bool>>& todo, std::string_view path,
                    bool original) {
    // Empty components are dropped, so "/a//b/" gives "a" and "b". The parts are collected first
    // and inserted as a block to keep their order: target "x/y" before a remaining "c" leaves x,
    // y, c.
    std::deque<std::pair<std::string, bool>> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (slash > start)
            parts.emplace_back(std::string(path.substr(start, slash - start)), original);
        start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& parts) {
    if (parts.empty())
        return "/";
    std::string path;
    for (const std::string& part : parts)
        path += "/" + part;
    return path;
}

// A given text marks the stop as a refusal; without one the text is the system's message for err.
// The Held returned has an invalid descriptor, which is how callers recognise failure.
Held failed(WalkError& error, int err, std::string text = {}) {
    error.err = err;
    error.refused = !text.empty();
    error.text = text.empty() ? morl::errnoMessage(err) : std::move(text);
    return Held{};
}

// A directory made by a walk: root's (the kind runs as root), mode 0755 whatever the umask.
int makeDirectory(int dir, const std::string& name) {
    // An entry that already exists counts as success and keeps its mode; the walk opens it again
    // and checks what it is.
    if (::mkdirat(dir, name.c_str(), 0755) != 0)
        return errno == EEXIST ? 0 : errno;
    // fchmod does not work on an O_PATH descriptor, so the directory is opened for reading. A
    // umask of 077 would have cut 0755 to 0700.
    Fd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid())
        return errno;
    return ::fchmod(made.get(), 0755) == 0 ? 0 : errno;
}

// Why a directory cannot hold what trust asks for, or empty when it can. passing: it lies on
// the way, where a sticky one of a trusted owner will do.
std::string untrusted(const struct stat& info, const std::string& shown, const Trust& trust,
                      bool passing) {
    bool trustedOwner = info.st_uid == 0 || (trust.accountToo && info.st_uid == trust.account);
    if (!trustedOwner)
        return shown + " is owned by uid " + std::to_string(info.st_uid) +
               ": not trusting what is in it";
    // Mode 0755 passes and 0775 does not. A root-owned 1777 directory passes only while the walk
    // goes on below it, not as the place where it ends or where a name is missing.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (passing && (info.st_mode & S_ISVTX) != 0))
        return {};
    return shown + " can be written by others than root" +
           (trust.accountToo ? " and " + trust.accountName : std::string()) +
           ": not trusting what is in it";
}

} // namespace

// Closes the old descriptor before taking the new one, so fd must not be the number already held.
void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Held walkDirectory(std::string_view path, WalkError& error, const WalkOptions& options) {
    // held and heldShown grow and shrink together, and names has one entry fewer because "/" has
    // no name. Any change to one of them must be made to the others.
    std::vector<Fd> held;
    std::vector<std::string> names; // the path of held.back(), one name per directory below "/"
    // The walked path as its caller wrote it, up to where the walk is: what messages show.
    std::vector<std::string> shown;
    std::vector<std::string> heldShown{"/"}; // each held directory as messages show it
    held.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.back().valid())
        return failed(error, errno);
    // Whether trust refuses the held directory; passing: more of the walk lies below it.
    auto distrusted = [&](bool passing) {
        if (options.trust == nullptr)
            return false;
        struct stat info {};
        if (::fstat(held.back().get(), &info) != 0) {
            failed(error, errno);
            return true;
        }
        std::string why = untrusted(info, heldShown.back(), *options.trust, passing);
        if (why.empty())
            return false;
        failed(error, EPERM, std::move(why));
        return true;
    };
    std::deque<std::pair<std::string, bool>> todo;
    pushComponents(todo, path, true);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front().first);
        const bool original = todo.front().second;
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            // "/" is never popped, so ".." at the root stays there, as it does in the kernel.
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
                heldShown.pop_back();
            }
            // A ".." from a link's target moves the real position but not the path the caller
            // wrote.
            if (original && !shown.empty())
                shown.pop_back();
            continue;
        }
        if (original)
            shown.push_back(name);
        // The component's path as shown: the caller's, unless it came from a link's target.
        auto where = [&] {
            return original ? joined(shown) : joined(names) + (names.empty() ? "" : "/") + name;
        };
        // The directory is checked before anything is looked up in it, so each one on the way is
        // judged before its entries are used.
        if (distrusted(true))
            return Held{};
        int dir = held.back().get();
        Fd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // A missing name in a directory that others can write is theirs to make.
        if (!next.valid() && errno == ENOENT && distrusted(false))
            return Held{};
        if (!next.valid() && errno == ENOENT && options.createMissing) {
            if (int err = makeDirectory(dir, name))
                return failed(error, err);
            if (options.created != nullptr)
                options.created->push_back(where());
            // Opened with the same flags as the first try, so an entry that someone else put there
            // in the meantime goes through the same link and type checks below.
            next.reset(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next.valid())
            return failed(error, errno);
        struct stat info {};
        if (::fstat(next.get(), &info) != 0)
            return failed(error, errno);
        // O_PATH with O_NOFOLLOW opens the link itself, so the status and the target read below
        // belong to the same object even if the name is changed.
        if (S_ISLNK(info.st_mode)) {
            // Who could have placed it: its owner, and whoever can write its directory.
            struct stat dirInfo {};
            if (::fstat(dir, &dirInfo) != 0)
                return failed(error, errno);
            // Where a command runs as an account, that account's own links are followed too:
            // it could follow them itself.
            auto trusted = [&](uid_t uid) {
                return uid == 0 || (options.trust != nullptr && options.trust->accountToo &&
                                    uid == options.trust->account);
            };
            if (!trusted(info.st_uid))
                return failed(error, ELOOP,
                              where() + " is a symbolic link owned by uid " +
                                  std::to_string(info.st_uid) + ": not following it");
            // Unlike the check on directories, this makes no exception for the sticky bit: a link
            // directly in a 1777 directory is refused even when root owns it.
            if (!trusted(dirInfo.st_uid) || (dirInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return failed(error, ELOOP,
                              where() + " is a symbolic link in a directory that others than "
                                        "root can write: not following it");
            // Counted over the whole walk, which ends loops such as a link to itself; ELOOP
            // without a text is not marked as a refusal.
            if (++links > maxLinks)
                return failed(error, ELOOP);
            std::string target;
            if (readLinkAt(next.get(), "", target) != 0)
                return failed(error, errno);
            // An absolute target starts again from "/". If /var/run links to "/run", walking
            // /var/run/x drops "var", visits "run" and then "x", and returns the path "/run/x"
            // while messages show "/var/run/x".
            if (!target.empty() && target.front() == '/') {
                held.resize(1);
                names.clear();
                heldShown.resize(1);
            }
            pushComponents(todo, target, false);
            continue;
        }
        // The open did not ask for O_DIRECTORY, since links had to be told apart first, so other
        // types are turned away here.
        if (!S_ISDIR(info.st_mode))
            return failed(error, ENOTDIR);
        heldShown.push_back(where());
        held.push_back(std::move(next));
        names.push_back(std::move(name));
    }
    // The loop checks a directory only when going below it; the last one is checked here, without
    // the allowance for sticky directories.
    if (distrusted(false))
        return Held{};
    return Held{std::move(held.back()), joined(names)};
}

Parent walkParent(std::string_view path, WalkError& error, const WalkOptions& options) {
    std::size_t slash = path.rfind('/');
    // "/etc/fstab" splits into "/etc" and "fstab"; for "/etc" the slash is at 0 and the parent has
    // to be given as "/" rather than as an empty string.
    std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    Parent parent{walkDirectory(dir, error, options), std::string(path.substr(slash + 1))};
    return parent;
}

int lookAt(int dir, const std::string& name, struct stat& info) {
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

int openSame(int dir, const std::string& name, int flags, const struct stat& expected) {
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat now {};
    // Device and inode identify the file, and the type is compared too because an inode number can
    // be reused after a deletion. errno is set after close, which could change it.
    if (::fstat(fd, &now) != 0 || now.st_dev != expected.st_dev || now.st_ino != expected.st_ino ||
        (now.st_mode & S_IFMT) != (expected.st_mode & S_IFMT)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

std::string temporaryName(std::string_view name) {
    unsigned int random = 0;
    // GRND_INSECURE does not wait for the random pool, but older kernels reject it, hence the
    // second try. If both fail the process id is mixed in; a name that is taken is still caught by
    // O_EXCL in createTemporary.
    if (::getrandom(&random, sizeof random, GRND_INSECURE) != sizeof random &&
        ::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random ^= static_cast<unsigned int>(::getpid()) * 2654435761U;
    std::string temp;
    temp.reserve(name.size() + 15);
    temp.append(".").append(name).append(".morl.");
    // Takes four bits at a time from the top, so there are always eight digits: 0x1f gives
    // "0000001f". With two dots and ".morl" around the name, that makes the 15 extra bytes
    // reserved.
    for (int shift = 28; shift >= 0; shift -= 4)
        temp += "0123456789abcdef"[(random >> shift) & 0xf];
    return temp;
}

int createTemporary(int dir, std::string_view name, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporaryName(name);
        int fd =
            ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another random one; any other error would come back
        // each time.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int replaceWith(int dir, const std::string& temp, const std::string& name,
                const struct stat& written) {
    // Renaming keeps the inode, so the file now at name must match the status taken from the
    // written descriptor. By the time ESTALE is returned the former entry has already been
    // replaced.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
        return errno;
    struct stat placed {};
    if (::fstatat(dir, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (placed.st_dev != written.st_dev || placed.st_ino != written.st_ino)
        return ESTALE;
    return 0;
}

int openBeneath(int base, const std::string& rel, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 16; ++attempt) {
        long fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; it may be tried again.
        if (errno != EAGAIN)
            break;
    }
    // Sixteen EAGAIN results in a row also end here and are returned as failure; only ENOSYS leads
    // to the walk by hand.
    if (errno != ENOSYS)
        return -1;
    // A kernel without openat2: walk it by hand, following no link and no "..".
    Fd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid())
        return -1;
    std::deque<std::pair<std::string, bool>> todo;
    pushComponents(todo, rel, true);
    if (rel.empty() || rel.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    // Stops with one component left, since that one is opened with the caller's flags instead of
    // O_PATH. This walk is stricter than openat2: "a/../b" stays beneath base but is refused with
    // EXDEV.
    while (todo.size() > 1) {
        std::string name = std::move(todo.front().first);
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            errno = EXDEV;
            return -1;
        }
        Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return -1;
        dir = std::move(next);
    }
    if (todo.empty() || todo.front().first == "..") {
        errno = EXDEV;
        return -1;
    }
    return ::openat(dir.get(), todo.front().first.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

int readLinkAt(int dir, const std::string& name, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        // readlinkat cuts a long target off silently, so a completely filled buffer may be
        // incomplete: a target of exactly 256 bytes is read again with 512. target is assigned
        // only on success.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            target = std::move(buffer);
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace morl::entity
