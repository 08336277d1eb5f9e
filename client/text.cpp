#include "text.h"

#include <cstdint>

namespace morl::client {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// The length of the valid UTF-8 sequence at the start of text (1 to 4), or 0 when its first
// byte starts none: overlong forms, surrogates and code points beyond U+10FFFF are invalid.
std::size_t sequenceLength(std::string_view text) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = at(0);
    if (first < 0x80)
        return 1;
    std::size_t length;
    std::uint32_t min;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        min = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        min = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    std::uint32_t point = first & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((at(i) & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (at(i) & 0x3f);
    }
    if (point < min || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

// Copies text, escaping invalid bytes and, when controls, every control character but tab.
std::string escaped(std::string_view text, bool controls) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = sequenceLength(text);
        if (length == 0) {
            appendByte(out, static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        unsigned char first = static_cast<unsigned char>(text.front());
        if (controls && length == 1 && (first < 0x20 || first == 0x7f) && first != '\t') {
            if (first == '\n')
                out += "\\n";
            else if (first == '\r')
                out += "\\r";
            else
                appendByte(out, first);
        } else if (controls && length == 2 && first == 0xc2 &&
                   static_cast<unsigned char>(text[1]) < 0xa0) {
            // U+0080 to U+009F: terminals take some of them for escape sequences.
            out += "\\u00";
            out += hexDigits[(static_cast<unsigned char>(text[1]) >> 4) & 0xf];
            out += hexDigits[static_cast<unsigned char>(text[1]) & 0xf];
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

} // namespace

std::string shownText(std::string_view text) {
    return escaped(text, true);
}

std::string jsonText(std::string_view text) {
    return escaped(text, false);
}

bool isOneLine(std::string_view text) {
    return text.find_first_of("\n\r") == std::string_view::npos;
}

std::string lineCutMarker(std::size_t maxLine) {
    return "[morl] Line cut at " + std::to_string(maxLine) + " bytes";
}

} // namespace morl::client
