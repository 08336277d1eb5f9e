/*
 * Refuses ids that hold control characters and writes ids with such characters escaped; the
 * refusal uses the escaped form, so its own message cannot be split by the id it names.
 */
#include "ids.h"

namespace morl::client {

namespace {

// The unsigned type keeps bytes from 0x80 up, as in UTF-8 text, from counting as below 0x20.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

} // namespace

Result<void> checkIDCharacters(std::string_view what, std::string_view id) {
    for (char c : id) {
        if (isControl(static_cast<unsigned char>(c)))
            return Error{std::string(what) + " " + escapedID(id) +
                         " holds a control character, which the daemon's replies and log "
                         "cannot carry"};
    }
    return {};
}

std::string escapedID(std::string_view id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(id.size());
    for (char ch : id) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        // Doubled, so that a backslash followed by n stays distinct from an escaped line feed.
        case '\\':
            out += "\\\\";
            break;
        default:
            if (isControl(c)) {
                out += "\\x";
                // The high half, then the low half: 0x1b gives 1 and b.
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

} // namespace morl::client
