/*
 * Feeds plain YAML scalar texts to resolvePlain and checks both the type and the value that come
 * back. A table row pairs a text with a Value made by a small helper, and a single parameterized
 * test runs once per row and compares the two with sameScalar. When they differ, describe puts
 * both into words, so a failure shows an int 1 apart from a float 1. Each table but the last mixes
 * accepted spellings with near misses that must stay text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "documents/yaml/scalar.h"

namespace morl::yaml {
namespace {

// Scalar values compared exactly: same alternative, same content; NaN equals NaN and the
// sign of zero counts.
bool sameScalar(const Value& a, const Value& b) {
    // Has to come first: the code below reads b with the alternative found in a. It also keeps the
    // int 1 apart from the float 1.0.
    if (a.v.index() != b.v.index()) {
        return false;
    }
    if (a.is<double>()) {
        double x = a.as<double>();
        double y = b.as<double>();
        if (std::isnan(x) || std::isnan(y)) {
            return std::isnan(x) && std::isnan(y);
        }
        // 0.0 == -0.0 holds, so the sign bit is what makes the row "-0.0" fail if the minus gets
        // lost.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.is<Null>()) {
        return true;
    }
    if (a.is<bool>()) {
        return a.as<bool>() == b.as<bool>();
    }
    if (a.is<std::int64_t>()) {
        return a.as<std::int64_t>() == b.as<std::int64_t>();
    }
    if (a.is<std::uint64_t>()) {
        return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    }
    if (a.is<Timestamp>()) {
        return a.as<Timestamp>() == b.as<Timestamp>();
    }
    if (a.is<std::string>()) {
        return a.as<std::string>() == b.as<std::string>();
    }
    return false;
}

// The case numbers are positions of the alternatives in v.v, so they must follow the order
// declared there; after a reorder the as calls would ask for the wrong type.
std::string describe(const Value& v) {
    switch (v.v.index()) {
    case 0:
        return "null";
    case 1:
        return v.as<bool>() ? "bool true" : "bool false";
    case 2:
        return "int " + std::to_string(v.as<std::int64_t>());
    case 3:
        return "uint " + std::to_string(v.as<std::uint64_t>());
    case 4: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "float %.17g", v.as<double>());
        return buf;
    }
    case 5: {
        const Timestamp& t = v.as<Timestamp>();
        char buf[96];
        // %09u keeps the leading zeros of the fraction: 5 ns prints as .000000005, not as .5.
        std::snprintf(buf, sizeof buf, "timestamp %04d-%02d-%02d %02d:%02d:%02d.%09u %+d min",
                      t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond,
                      t.offsetMinutes);
        return buf;
    }
    case 6:
        return "text \"" + v.as<std::string>() + "\"";
    default:
        return "collection";
    }
}

struct Case {
    const char* text;
    Value expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

// The argument type of these helpers picks the alternative: i64(7) and u64(7) hold the same number
// but are different to sameScalar.
Value text(const char* s) {
    return std::string(s);
}
Value i64(std::int64_t n) {
    return n;
}
Value u64(std::uint64_t n) {
    return n;
}
Value flt(double d) {
    return d;
}
// The defaults make a bare date midnight at offset 0. The offset is in minutes with its sign, so
// -05:00 is -300 and +05:30 is 5 * 60 + 30 = 330.
Value ts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::uint32_t ns = 0,
         int off = 0) {
    return Timestamp{y, mo, d, h, mi, s, ns, off};
}

class ResolvePlain : public ::testing::TestWithParam<Case> {};

TEST_P(ResolvePlain, TypesTheTextExactly) {
    const Case& c = GetParam();
    Value got = resolvePlain(c.text);
    EXPECT_TRUE(sameScalar(got, c.expected)) << "\"" << c.text << "\" read as " << describe(got)
                                             << ", expected " << describe(c.expected);
}

constexpr double inf = std::numeric_limits<double>::infinity();

// The whole text has to match, so a null word with more after it stays text, and null is taken in
// three casings. The empty text is null as well.
INSTANTIATE_TEST_SUITE_P(NullWords, ResolvePlain,
                         ::testing::Values(Case{"", Null{}}, Case{"~", Null{}},
                                           Case{"null", Null{}}, Case{"Null", Null{}},
                                           Case{"NULL", Null{}}, Case{"nULL", text("nULL")},
                                           Case{"~~", text("~~")}, Case{"nulls", text("nulls")}));

// Words such as yes, on and y, booleans in YAML 1.1, stay text here, as does mixed casing such as
// tRUE.
INSTANTIATE_TEST_SUITE_P(Booleans, ResolvePlain,
                         ::testing::Values(Case{"true", true}, Case{"True", true},
                                           Case{"TRUE", true}, Case{"false", false},
                                           Case{"False", false}, Case{"FALSE", false},
                                           Case{"tRUE", text("tRUE")}, Case{"yes", text("yes")},
                                           Case{"No", text("No")}, Case{"on", text("on")},
                                           Case{"OFF", text("OFF")}, Case{"y", text("y")},
                                           Case{"truex", text("truex")}));

// An infinity may carry a minus but not a plus, and a NaN with a minus is text. Which NaN comes
// back does not matter, since sameScalar asks only whether both are one.
INSTANTIATE_TEST_SUITE_P(NanAndInfinities, ResolvePlain,
                         ::testing::Values(Case{".nan", flt(std::nan(""))},
                                           Case{".NaN", flt(std::nan(""))},
                                           Case{".NAN", flt(std::nan(""))}, Case{".inf", flt(inf)},
                                           Case{".Inf", flt(inf)}, Case{".INF", flt(inf)},
                                           Case{"-.inf", flt(-inf)}, Case{"-.Inf", flt(-inf)},
                                           Case{"-.INF", flt(-inf)}, Case{"+.inf", text("+.inf")},
                                           Case{".nAn", text(".nAn")}, Case{"nan", text("nan")},
                                           Case{"inf", text("inf")}, Case{"-.nan", text("-.nan")}));

// Dates are checked against the calendar: 2000 is a leap year, being divisible by 400, while 1900
// is not. The year needs four digits; month and day take one or two. The fraction is stored as
// nanoseconds, so .10 becomes 100'000'000, and digits after the ninth are dropped. The clock time
// stays as written beside its offset: 21:59:43.10-05:00 keeps hour 21 with -300 and is not moved
// to UTC.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, ResolvePlain,
    ::testing::Values(
        Case{"2001-12-14", ts(2001, 12, 14)}, Case{"2001-1-2", ts(2001, 1, 2)},
        Case{"2020-02-29", ts(2020, 2, 29)}, Case{"2021-02-29", text("2021-02-29")},
        Case{"1900-02-29", text("1900-02-29")}, Case{"2000-02-29", ts(2000, 2, 29)},
        Case{"2001-13-01", text("2001-13-01")}, Case{"2001-00-10", text("2001-00-10")},
        Case{"2001-04-31", text("2001-04-31")}, Case{"201-01-01", text("201-01-01")},
        Case{"20011-01-01", text("20011-01-01")}, Case{"2001-001-01", text("2001-001-01")},
        Case{"2001-12-14T21:59:43Z", ts(2001, 12, 14, 21, 59, 43)},
        Case{"2001-12-14t21:59:43Z", ts(2001, 12, 14, 21, 59, 43)},
        Case{"2001-12-14T21:59:43.10-05:00", ts(2001, 12, 14, 21, 59, 43, 100'000'000, -300)},
        Case{"2001-12-14T21:59:43+00:00", ts(2001, 12, 14, 21, 59, 43)},
        Case{"2001-12-14T21:59:43.123456789+05:30", ts(2001, 12, 14, 21, 59, 43, 123'456'789, 330)},
        Case{"2001-12-14T21:59:43.1234567891Z", ts(2001, 12, 14, 21, 59, 43, 123'456'789)},
        Case{"9999-12-31T23:59:59.5+14:00", ts(9999, 12, 31, 23, 59, 59, 500'000'000, 840)},
        // A date-time needs a zone; without one, or with a broken one, it is text.
        Case{"2001-12-14T21:59:43", text("2001-12-14T21:59:43")},
        Case{"2001-12-14 21:59:43Z", text("2001-12-14 21:59:43Z")},
        Case{"2001-12-14T21:59:43+0500", text("2001-12-14T21:59:43+0500")},
        Case{"2001-12-14T21:59:43+05", text("2001-12-14T21:59:43+05")},
        Case{"2001-12-14T21:59:43.Z", text("2001-12-14T21:59:43.Z")},
        Case{"2001-12-14T24:00:00Z", text("2001-12-14T24:00:00Z")},
        Case{"2001-12-14T21:60:00Z", text("2001-12-14T21:60:00Z")},
        Case{"2001-12-14T21:59:43Zx", text("2001-12-14T21:59:43Zx")},
        Case{"2001-12-14x", text("2001-12-14x")}));

// Up to 9223372036854775807 the result is int64, above that up to 2^64 - 1 it is uint64, whatever
// the base: the long octal row is a 1 and 21 sevens, 1 + 21 * 3 = 64 bits, all set. A leading 0
// means octal, so 0644 is 6 * 64 + 4 * 8 + 4 = 420 and 08 is text. The smallest int64 comes from
// numeric_limits because 9223372036854775808 does not fit a signed literal before the minus is
// applied.
INSTANTIATE_TEST_SUITE_P(
    Integers, ResolvePlain,
    ::testing::Values(Case{"0", i64(0)}, Case{"-0", i64(0)}, Case{"-17", i64(-17)},
                      Case{"+17", i64(17)}, Case{"1_000_000", i64(1000000)}, Case{"0x1F", i64(31)},
                      Case{"0xff", i64(255)}, Case{"-0x1F", i64(-31)}, Case{"0x1_F", i64(31)},
                      Case{"0o17", i64(15)}, Case{"0644", i64(420)}, Case{"00", i64(0)},
                      Case{"007", i64(7)}, Case{"0_7", i64(7)}, Case{"0b1010", i64(10)},
                      Case{"0b1010_1010", i64(170)},
                      Case{"9223372036854775807", i64(9223372036854775807)},
                      Case{"-9223372036854775808", i64(std::numeric_limits<std::int64_t>::min())},
                      Case{"9223372036854775808", u64(9223372036854775808u)},
                      Case{"18446744073709551615", u64(18446744073709551615u)},
                      Case{"0xFFFFFFFFFFFFFFFF", u64(18446744073709551615u)},
                      Case{"01777777777777777777777", u64(18446744073709551615u)},
                      // Beyond 64 bits, or below the smallest int64, no integer: the text stays.
                      Case{"18446744073709551616", text("18446744073709551616")},
                      Case{"-9223372036854775809", text("-9223372036854775809")},
                      Case{"0x10000000000000000", text("0x10000000000000000")},
                      Case{"-18446744073709551615", text("-18446744073709551615")},
                      // Not octal, not a base prefix, "_" not between digits.
                      Case{"08", text("08")}, Case{"0o8", text("0o8")}, Case{"0b2", text("0b2")},
                      Case{"0x", text("0x")}, Case{"0xg", text("0xg")}, Case{"0X1F", text("0X1F")},
                      Case{"_1", text("_1")}, Case{"1_", text("1_")}, Case{"1__0", text("1__0")},
                      Case{"0x_1F", text("0x_1F")}, Case{"-", text("-")}, Case{"+", text("+")},
                      Case{"1 2", text("1 2")}, Case{"12a", text("12a")},
                      Case{"--1", text("--1")}));

INSTANTIATE_TEST_SUITE_P(
    Floats, ResolvePlain,
    ::testing::Values(Case{"1.5", flt(1.5)}, Case{"1.0", flt(1.0)}, Case{"1e0", flt(1.0)},
                      Case{"1e6", flt(1e6)}, Case{"1E6", flt(1e6)}, Case{"1e+6", flt(1e6)},
                      Case{"1e-5", flt(1e-5)}, Case{".5", flt(0.5)}, Case{"5.", flt(5.0)},
                      Case{"-.5", flt(-0.5)}, Case{"+1.5", flt(1.5)}, Case{"-0.0", flt(-0.0)},
                      Case{"12e3", flt(12000.0)}, Case{"1_000.5", flt(1000.5)},
                      Case{"08.5", flt(8.5)}, Case{"0.30000000000000004", flt(0.30000000000000004)},
                      Case{"1.7976931348623157e308", flt(1.7976931348623157e308)},
                      Case{"5e-324", flt(5e-324)}, Case{"1e-400", flt(0.0)},
                      // Too large for a double, or not in the grammar: text.
                      Case{"1e400", text("1e400")}, Case{".", text(".")}, Case{"1e", text("1e")},
                      Case{"e5", text("e5")}, Case{"1.5.5", text("1.5.5")},
                      Case{"1._5", text("1._5")}, Case{"1e_5", text("1e_5")},
                      Case{"0x1p3", text("0x1p3")}, Case{"1,5", text("1,5")},
                      Case{"1.5e3.2", text("1.5e3.2")}, Case{"-.", text("-.")}));

// 1:30 must not turn into the base 60 number 90, as YAML 1.1 has it, and << and = come back as
// ordinary text.
INSTANTIATE_TEST_SUITE_P(Texts, ResolvePlain,
                         ::testing::Values(Case{"hello", text("hello")},
                                           Case{"/etc/motd", text("/etc/motd")},
                                           Case{"1:30", text("1:30")}, Case{"web-", text("web-")},
                                           Case{"<<", text("<<")}, Case{"=", text("=")},
                                           Case{"日本", text("日本")}));

} // namespace
} // namespace morl::yaml
