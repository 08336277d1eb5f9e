#pragma once

// What the line kind does to a file's text, apart from the file itself, so that it can be
// tested on its own.

#include <regex.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morl::entity {

// A compiled extended regular expression (POSIX, REG_EXTENDED), freed with its value.
class Pattern {
public:
    Pattern() = default;
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Compiles text; the error text of regerror when it is not a valid expression.
    std::string compile(const std::string& text);
    bool compiled() const { return compiled_; }
    bool matches(const std::string& line) const;

private:
    regex_t regex_{};
    bool compiled_ = false;
};

// A file's text seen through one wanted line. Lines end at a line feed; bytes after the last
// line feed are a last line of their own. A line matches when it equals the wanted line or,
// with a pattern, when the pattern matches it.
struct LineEdit {
    std::size_t matching = 0;       // lines that match
    std::size_t equal = 0;          // lines equal to the wanted line
    bool firstDiffers = false;      // the first matching line is not the wanted line
    bool changed = false;           // text differs from the wanted outcome
    std::string text;               // the outcome, when changed
    std::vector<std::string> found; // keepLine: the matching lines, as they were
};

// Keeps the wanted line once: the first matching line becomes the wanted line, the other
// matching lines go; with none matching, the line is appended (after a line feed that ends
// an unterminated last line).
LineEdit keepLine(std::string_view text, const std::string& line, const Pattern* pattern);

// Removes every line equal to the wanted line; with putBack, the first one is replaced by those
// lines instead.
LineEdit removeLine(std::string_view text, const std::string& line,
                    const std::vector<std::string>* putBack = nullptr);

} // namespace morl::entity
