#include "documents/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

// Typing of plain scalars. Each rule is an exact grammar; a text that matches none is text.
// The rules are deliberately strict (no "yes"/"on" booleans, no "+.inf", no "08" number) so
// that a value reads the same way wherever it is read and written back.
namespace morl::yaml {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
        if (text == w)
            return true;
    }
    return false;
}

// Reads 1..maxDigits decimal digits at pos; advances pos.
std::optional<int> readNumber(std::string_view s, std::size_t& pos, std::size_t minDigits,
                              std::size_t maxDigits) {
    std::size_t start = pos;
    int n = 0;
    while (pos < s.size() && pos - start < maxDigits && isDigit(s[pos])) {
        n = n * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos - start < minDigits)
        return std::nullopt;
    return n;
}

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// A date YYYY-M-D (month and day of one or two digits), alone or followed by "T" or "t", a
// time H:M:S with an optional fraction, and a zone ("Z" or +hh:mm / -hh:mm).
std::optional<Timestamp> parseTimestamp(std::string_view s) {
    Timestamp t;
    std::size_t pos = 0;
    auto year = readNumber(s, pos, 4, 4);
    if (!year || !expect(s, pos, '-'))
        return std::nullopt;
    auto month = readNumber(s, pos, 1, 2);
    if (!month || !expect(s, pos, '-'))
        return std::nullopt;
    auto day = readNumber(s, pos, 1, 2);
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month))
        return std::nullopt;
    t.year = *year;
    t.month = *month;
    t.day = *day;
    if (pos == s.size())
        return t;
    if (s[pos] != 'T' && s[pos] != 't')
        return std::nullopt;
    ++pos;
    auto hour = readNumber(s, pos, 1, 2);
    if (!hour || !expect(s, pos, ':'))
        return std::nullopt;
    auto minute = readNumber(s, pos, 1, 2);
    if (!minute || !expect(s, pos, ':'))
        return std::nullopt;
    auto second = readNumber(s, pos, 1, 2);
    if (!second || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    if (expect(s, pos, '.')) {
        std::size_t start = pos;
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && isDigit(s[pos])) {
            t.nanosecond += static_cast<std::uint32_t>(s[pos] - '0') * scale; // past 9 digits: 0
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }
    if (expect(s, pos, 'Z'))
        return pos == s.size() ? std::optional(t) : std::nullopt;
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
        return std::nullopt; // a date-time without a zone is text
    }
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto offHours = readNumber(s, pos, 2, 2);
    if (!offHours || !expect(s, pos, ':'))
        return std::nullopt;
    auto offMinutes = readNumber(s, pos, 2, 2);
    if (!offMinutes || pos != s.size() || *offHours > 24 || *offMinutes > 59)
        return std::nullopt;
    t.offsetMinutes = sign * (*offHours * 60 + *offMinutes);
    return t;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Digits of one base with "_" allowed only between two digits; the magnitude, or nullopt when
// the text is not such digits or the magnitude exceeds 64 bits.
std::optional<std::uint64_t> parseDigits(std::string_view s, int base) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 == s.size() || s[i - 1] == '_' || digitValue(s[i + 1]) >= base)
                return std::nullopt;
            continue;
        }
        int d = digitValue(s[i]);
        if (d >= base)
            return std::nullopt;
        if (__builtin_mul_overflow(n, static_cast<unsigned>(base), &n) ||
            __builtin_add_overflow(n, static_cast<unsigned>(d), &n)) {
            return std::nullopt; // out of range: not an integer
        }
    }
    return n;
}

// Signed decimal, 0x/0o/0b, or "0" followed by octal digits. int64 when it fits, else uint64
// when it is not negative and fits there.
std::optional<Value> parseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !isDigit(s[0]))
        return std::nullopt;
    std::optional<std::uint64_t> magnitude;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        magnitude = parseDigits(s.substr(2), s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2);
    } else if (s[0] == '0' && s.size() > 1) {
        magnitude = parseDigits(s, 8); // the leading "0" is itself an octal digit
    } else {
        magnitude = parseDigits(s, 10);
    }
    if (!magnitude)
        return std::nullopt;
    constexpr auto maxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > maxInt + 1)
            return std::nullopt;
        return Value(static_cast<std::int64_t>(0 - *magnitude));
    }
    if (*magnitude <= maxInt)
        return Value(static_cast<std::int64_t>(*magnitude));
    return Value(*magnitude);
}

// Decimal digits with "_" only between two of them, from pos on; false when an "_" stands
// elsewhere. There were digits when pos moved.
bool skipDigitRun(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < s.size() && (isDigit(s[pos]) || s[pos] == '_')) {
        if (s[pos] == '_' && (pos == start || pos + 1 == s.size() || !isDigit(s[pos + 1])))
            return false;
        ++pos;
    }
    return true;
}

// [-+]? (digits [. digits?] | . digits) ([eE] [-+]? digits)?, with a point or an exponent.
std::optional<double> parseFloat(std::string_view s) {
    // Most texts that start like a number have neither a point nor an exponent.
    if (s.find_first_of(".eE") == std::string_view::npos)
        return std::nullopt;
    std::size_t pos = 0;
    if (s[0] == '-' || s[0] == '+')
        ++pos;
    std::size_t start = pos;
    if (!skipDigitRun(s, pos))
        return std::nullopt;
    bool intDigits = pos > start;
    bool point = expect(s, pos, '.');
    bool fracDigits = false;
    if (point) {
        start = pos;
        if (!skipDigitRun(s, pos))
            return std::nullopt;
        fracDigits = pos > start;
    }
    if (!intDigits && !fracDigits)
        return std::nullopt;
    bool exponent = pos < s.size() && (s[pos] == 'e' || s[pos] == 'E');
    if (exponent) {
        ++pos;
        if (pos < s.size() && (s[pos] == '-' || s[pos] == '+'))
            ++pos;
        start = pos;
        if (!skipDigitRun(s, pos) || pos == start)
            return std::nullopt;
    }
    if (pos != s.size() || (!point && !exponent))
        return std::nullopt;
    // The number without its "_" and without a leading "+". from_chars reads it to the same
    // double as strtod, faster; strtod settles what it does not take (a number beyond the
    // range of doubles).
    std::string clean;
    std::string_view number = s;
    if (number.find('_') != std::string_view::npos) {
        clean.reserve(s.size());
        for (char c : s) {
            if (c != '_')
                clean.push_back(c);
        }
        number = clean;
    }
    if (number[0] == '+')
        number.remove_prefix(1);
    double d = 0;
    auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (ec != std::errc() || stop != number.data() + number.size())
        d = std::strtod(std::string(number).c_str(), nullptr);
    if (std::isinf(d)) {
        return std::nullopt; // beyond the largest double: not a number
    }
    return d;
}

} // namespace

namespace {

// What a plain scalar reads as when that is not its own text; nullopt for a text.
std::optional<Value> resolveOther(std::string_view text) {
    if (text.empty())
        return Value(Null{});
    char first = text[0];
    bool numeric = isDigit(first) || first == '-' || first == '+' || first == '.';
    if (!numeric) {
        switch (first) {
        case '~':
        case 'n':
        case 'N':
            if (isOneOf(text, {"~", "null", "Null", "NULL"}))
                return Value(Null{});
            break;
        case 't':
        case 'T':
            if (isOneOf(text, {"true", "True", "TRUE"}))
                return Value(true);
            break;
        case 'f':
        case 'F':
            if (isOneOf(text, {"false", "False", "FALSE"}))
                return Value(false);
            break;
        default:
            break;
        }
        return std::nullopt;
    }
    if (first == '.' || first == '-') {
        if (isOneOf(text, {".nan", ".NaN", ".NAN"}))
            return Value(std::numeric_limits<double>::quiet_NaN());
        if (isOneOf(text, {".inf", ".Inf", ".INF"}))
            return Value(std::numeric_limits<double>::infinity());
        if (isOneOf(text, {"-.inf", "-.Inf", "-.INF"}))
            return Value(-std::numeric_limits<double>::infinity());
    }
    if (isDigit(first)) {
        if (auto t = parseTimestamp(text))
            return Value(*t);
    }
    if (auto i = parseInteger(text))
        return i;
    if (auto d = parseFloat(text))
        return Value(*d);
    return std::nullopt;
}

} // namespace

Value resolvePlain(std::string_view text) {
    if (std::optional<Value> other = resolveOther(text))
        return std::move(*other);
    return std::string(text);
}

void resolvePlain(std::string_view text, Value& out) {
    if (std::optional<Value> other = resolveOther(text)) {
        out = std::move(*other);
    } else {
        out.v.emplace<std::string>(text);
    }
}

bool readsAsText(std::string_view text) {
    return !resolveOther(text);
}

} // namespace morl::yaml
