#pragma once

// What a compare shows of a file whose content differs: a unified diff of the lines, bounded,
// so that a large or binary file never floods the reply.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morl::entity {

struct DiffLimits {
    std::size_t context = 3;             // unchanged lines around each change
    std::size_t lines = 200;             // lines of the diff at most, its headers included
    std::size_t bytes = 64 * 1024;       // bytes of the diff at most
    std::size_t lineBytes = 4096;        // a longer line is shown cut
    std::size_t work = 50 * 1000 * 1000; // steps of the search for the shortest edit at most
};

struct TextDiff {
    std::vector<std::string> lines; // "--- ...", "+++ ...", then hunks; empty when the same
    bool cut = false;               // the limits left out the rest
};

// The unified diff that turns before into after ("--- <beforeName>", "+++ <afterName>", then
// "@@ -a,b +c,d @@" hunks with their context). A last line without a line feed is followed by
// "\ No newline at end of file", as diff(1) writes it. The edit is a shortest one while it can
// be found within the limit of work; beyond it the differing middle is shown as removed and
// added whole.
TextDiff unifiedDiff(std::string_view before, std::string_view after, std::string_view beforeName,
                     std::string_view afterName, const DiffLimits& limits = {});

// Whether a text is better not shown as lines: a NUL byte among its first 8000 bytes.
bool looksBinary(std::string_view text);

} // namespace morl::entity
