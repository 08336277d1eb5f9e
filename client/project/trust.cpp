/*
 * Decides whether a path could have been changed by a user outside a short list. processTrust
 * makes that list from the effective user and SUDO_UID, and checkUnchangeable walks a path against
 * it, refusing at the first directory, link or file that fails. The walk keeps the components
 * still to visit in one queue, into which the targets of symbolic links are spliced, so that a
 * linked path gets the same checks as a written one.
 */
#include "trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "base/syserror.h"

namespace morl::client {

namespace {

// Symbolic links followed in one walk, as the kernel allows.
constexpr int maxLinks = 40;

// Fills the four digits from the right, three bits at a time: 0775 gives "0775", and a sticky
// 01777 gives "1777". The mask drops the file type bits that st_mode also holds.
std::string octal(mode_t mode) {
    std::string text(4, '0');
    mode &= 07777;
    for (std::size_t i = text.size(); i-- > 0; mode >>= 3)
        text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

std::string ownerName(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return std::string(found->pw_name) + " (" + text + ")";
    return text;
}

// Empty pieces are dropped, so doubled, leading and trailing slashes do not matter: "/srv//app/"
// gives srv and app. "." and ".." are kept for the walk to handle.
std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

} // namespace

Trust processTrust(bool allowUnsafe) {
    Trust trust;
    trust.enforced = ::geteuid() == 0 && !allowUnsafe;
    trust.users.push_back(0);
    // The user who ran morl through sudo owns projects of their own making.
    if (const char* sudo = std::getenv("SUDO_UID"); sudo != nullptr && *sudo != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long uid = std::strtoul(sudo, &end, 10);
        // Taken only when the whole text is a number that fits: "1000x" leaves end at the x and is
        // ignored. uid_t(-1) is left out because calls such as chown give it a meaning of its own.
        if (errno == 0 && *end == '\0' && uid < static_cast<unsigned long>(uid_t(-1)))
            trust.users.push_back(static_cast<uid_t>(uid));
    }
    return trust;
}

Result<void> checkUnchangeable(const Trust& trust, const std::string& path, std::string_view what) {
    if (!trust.enforced)
        return {};
    auto refuse = [&](const std::string& why) {
        return Error{std::string(what) + " " + path + ": " + why + "; " +
                     std::string(unsafeProjectHint)};
    };
    auto trusted = [&](uid_t uid) {
        return std::find(trust.users.begin(), trust.users.end(), uid) != trust.users.end();
    };
    if (path.empty() || path.front() != '/')
        return refuse("not an absolute path");

    std::deque<std::string> left = components(path);
    std::string current = "/";
    struct stat info {};
    if (::lstat("/", &info) != 0)
        return systemError("look at", "/", errno);
    // Whether others may add names to current (a sticky directory that they can write).
    bool othersAdd = false;
    int links = 0;
    // Each turn judges here by info, which was filled by the lstat before the loop or at the end
    // of the last turn; the two must change together.
    for (std::string here = "/";;) {
        if (!trusted(info.st_uid))
            return refuse(here + " is owned by " + ownerName(info.st_uid));
        if (S_ISLNK(info.st_mode)) {
            if (++links > maxLinks)
                return refuse("too many symbolic links");
            std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
            ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
            if (n < 0)
                return systemError("read the link", here, errno);
            target.resize(static_cast<std::size_t>(n));
            std::deque<std::string> more = components(target);
            // The target's parts go before what is left: /srv/app with /srv a link to /data/www
            // leaves data, www, app. current still names the link's own directory, from which a
            // relative target goes on.
            left.insert(left.begin(), more.begin(), more.end());
            // The link's own directory was checked; where it leads is checked from there on.
            if (target.front() == '/') {
                current = "/";
                othersAdd = false;
            }
        } else {
            bool writable = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
            // /tmp with mode 1777 passes while components are left, since the next turn checks who
            // owns the entry in it. As the end of the path it is refused, because others could
            // then add files.
            if (writable && !(sticky && !left.empty()))
                return refuse(here + " is writable by " +
                              ((info.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
                              octal(info.st_mode) + ")");
            othersAdd = writable;
            current = here;
        }
        std::string name;
        while (!left.empty() && name.empty()) {
            name = left.front();
            left.pop_front();
            if (name == ".")
                name.clear();
            else if (name == "..") {
                // Every directory above current was passed on the way here.
                current = parentOf(current);
                struct stat parent {};
                othersAdd = ::lstat(current.c_str(), &parent) == 0 &&
                            (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0;
                name.clear();
            }
        }
        // Only "." and ".." were left, or nothing at all, so the walk ends with every check
        // passed.
        if (name.empty())
            return {};
        here = current == "/" ? "/" + name : current + "/" + name;
        if (::lstat(here.c_str(), &info) != 0) {
            // Nothing there: only a user who can add names to the directory could put it there.
            if ((errno == ENOENT || errno == ENOTDIR) && !othersAdd)
                return {};
            if (errno == ENOENT)
                return refuse(here + " does not exist, and others can make it in " + current);
            return systemError("look at", here, errno);
        }
    }
}

} // namespace morl::client
