#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morl::client {

// Text that came from a daemon, a kind, a state file, a project's values or a host is data:
// it reaches the terminal as text, never as commands to it.

// text as a terminal shows it safely: every control character but tab (C0, DEL and the C1
// block) written as an escape ("\n", "\r", "\x1b", "\u009b"), and every byte that is not
// part of valid UTF-8 as "\xNN". Valid text without controls is returned unchanged.
std::string shownText(std::string_view text);

// text for a JSON string: invalid UTF-8 bytes written as "\xNN", so that the JSON stays
// valid; control characters are left to the JSON writer, which escapes them.
std::string jsonText(std::string_view text);

// Whether text holds no line feed and no carriage return.
bool isOneLine(std::string_view text);

// The longest line a host or the daemon may send; a longer one is cut.
inline constexpr std::size_t maxLineBytes = 65535;

// The line that follows a line cut at maxLine bytes: the daemon writes the same one after a
// script's long line.
std::string lineCutMarker(std::size_t maxLine = maxLineBytes);

// Cuts a byte stream into lines as they arrive, with constant work per byte and at most
// maxLine bytes held: a line longer than that gives its first maxLine bytes as a line, then
// the marker line, and the rest of it up to its line feed is dropped.
class LineCutter {
public:
    explicit LineCutter(std::size_t maxLine = maxLineBytes) : maxLine_(maxLine) {}

    // Hands every line that bytes complete to onLine(std::string_view), without its line feed.
    template <class OnLine> void take(std::string_view bytes, OnLine&& onLine);
    // At the end of the stream: the last line, when it has no line feed.
    template <class OnLine> void finish(OnLine&& onLine);

private:
    std::string pending_; // the start of a line whose line feed has not arrived
    bool dropping_ = false;
    std::size_t maxLine_;
};

template <class OnLine> void LineCutter::take(std::string_view bytes, OnLine&& onLine) {
    while (!bytes.empty()) {
        std::size_t feed = bytes.find('\n');
        std::string_view part = bytes.substr(0, feed);
        bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
        if (dropping_) {
            dropping_ = feed == std::string_view::npos;
            continue;
        }
        if (pending_.size() + part.size() > maxLine_) {
            pending_.append(part.substr(0, maxLine_ - pending_.size()));
            onLine(std::string_view(pending_));
            pending_.clear();
            onLine(std::string_view(lineCutMarker(maxLine_)));
            dropping_ = feed == std::string_view::npos;
            continue;
        }
        if (feed == std::string_view::npos) {
            pending_.append(part);
        } else if (pending_.empty()) {
            onLine(part);
        } else {
            pending_.append(part);
            onLine(std::string_view(pending_));
            pending_.clear();
        }
    }
}

template <class OnLine> void LineCutter::finish(OnLine&& onLine) {
    if (!pending_.empty())
        onLine(std::string_view(pending_));
    pending_.clear();
    dropping_ = false;
}

} // namespace morl::client
