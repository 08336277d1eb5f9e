#pragma once

// Small records that a kind keeps from one action to a later one (what a line replaced, when a
// unit was last reloaded), each a file in a directory of the kind's own that only root can
// write. The directory is reached by the safe walk trusting root's directories alone, and made
// (root's, with the mode given) when missing; a record is replaced whole through a temporary
// file and a rename, so that a reader sees the old record or the new one, never a part.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "safe_path.h"

namespace morl::entity {

class RecordDirectory {
public:
    // The directory at path (absolute, plain); with create, made when missing (its missing
    // parents root's with mode 0755, itself with mode). Without create, a missing directory is
    // no error: it holds no record. A directory on the way that others than root could change
    // is refused.
    static Result<RecordDirectory> open(const std::string& path, mode_t mode, bool create);

    // The record name holds, or nullopt when there is none.
    Result<std::optional<std::string>> read(const std::string& name) const;
    // Replaces the record name with bytes (mode 0600).
    Result<void> write(const std::string& name, std::string_view bytes) const;
    // Removes the record name; none there is no error.
    Result<void> remove(const std::string& name) const;

private:
    std::string path_;
    Fd dir_; // invalid: the directory does not exist
};

} // namespace morl::entity
