#include "base/syserror.h"

#include <cctype>
#include <cstring>

namespace morl {

std::string errnoMessage(int err) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be buffer.
    return strerror_r(err, buffer, sizeof buffer);
}

std::string errnoText(int err) {
    std::string text = errnoMessage(err);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Error systemError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text.append(" ").append(path).append(": ").append(errnoText(err));
    return Error{std::move(text), err};
}

} // namespace morl
