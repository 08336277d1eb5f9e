#pragma once

// Run as root, the client turns a project into what root does to the machine: its files must
// be files that no other user could have changed. A project that another user can write is
// theirs to decide what root applies.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morl::client {

struct Trust {
    bool enforced = false;    // run as root, and unsafe projects were not allowed
    std::vector<uid_t> users; // root, and the user who ran morl through sudo (SUDO_UID)
};

// The trust of this process: enforced when its effective user is root, unless allowUnsafe.
Trust processTrust(bool allowUnsafe);

// Refuses path (absolute) when a user other than trust.users could change it or what it
// names: walked from "/" one component at a time, every directory on the way, every symbolic
// link followed (and where it leads) and the path itself must be owned by one of trust.users
// and writable by neither its group nor others. A directory that others may write but that
// has the sticky bit (/tmp) is passed when the next component is owned by one of the users,
// since others can neither rename nor remove it there. A path that does not exist, in a
// directory that only those users can write, is no problem here. what names the path in the
// message ("template", "project directory"). Does nothing unless trust.enforced.
Result<void> checkUnchangeable(const Trust& trust, const std::string& path, std::string_view what);

// What the message of a refused path adds: the way out.
inline constexpr std::string_view unsafeProjectHint =
    "run as root, morl reads a project only where no other user can change it "
    "(--allow-unsafe-project reads it anyway)";

} // namespace morl::client
