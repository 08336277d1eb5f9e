#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morl {

// The directory that temporary documents go to, given the value of TMPDIR (null when it is
// unset): that value, or "/tmp" when it is unset or empty. The daemon asks once, at start.
std::string tempDocDir(const char* tmpdir);

// A temporary document: a file of its own in a directory holding one serialised document,
// whose path an entity script receives. The file is removed when the object goes away, so it
// never outlives the action that reads it, whichever way that action ends.
class TempDoc {
public:
    // Creates "morl" + a random unsigned 32-bit number in decimal, exclusively, never through
    // a symbolic link, mode 0600, and writes content through the descriptor that created it,
    // so the path cannot be swapped between creation and writing. On any failure no file is
    // left behind and the error names the failing operation.
    static Result<TempDoc> create(std::string_view dir, std::string_view content) {
        return create(dir, {content});
    }
    // The same with the content given in pieces, written one after another.
    static Result<TempDoc> create(std::string_view dir,
                                  std::initializer_list<std::string_view> pieces);

    TempDoc(TempDoc&& other) noexcept;
    TempDoc& operator=(TempDoc&& other) noexcept;
    TempDoc(const TempDoc&) = delete;
    TempDoc& operator=(const TempDoc&) = delete;
    ~TempDoc();

    const std::string& path() const { return path_; }

private:
    explicit TempDoc(std::string path) : path_(std::move(path)) {}
    void remove();

    std::string path_; // empty once moved from
};

} // namespace morl
