/*
 * Checks the text that documents and their values are written as, and that this text reads back as
 * the same content. Scalar tests compare yaml::writtenScalar with exact strings, key tests check
 * that yaml::compareKeys gives one total order, and document tests build a Document, take its
 * normalisedForm, read that with DocumentReader and write it again. Both helpers, readBack and
 * expectFixedPoint, carry that round trip for later tests, while sameValue does the strict
 * comparison. Random inputs come from generators with fixed seeds. The last tests cover how
 * StreamWriter joins documents and what hashDoc returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "documents/document.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/scalar.h"
#include "support/case_name.h"

namespace morl {
namespace {

using yaml::Mapping;
using yaml::Null;
using yaml::Sequence;
using yaml::Timestamp;
using yaml::Value;

// Reads one document back from a normalised form; fails the test when it does not read.
Document readBack(const std::string& form) {
    DocumentReader reader(form);
    Result<std::optional<Document>> read = reader.read();
    // ASSERT macros return without a value, so they cannot stand in a function that returns a
    // Document. The failure is recorded here and the code goes on to the check below.
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().text) << "\nin:\n" << form;
    if (!read.ok() || !read.value()) {
        // Covers both a failed read and a read that succeeds but finds the end of the stream. The
        // empty Document returned next lets the calling test go on without dereferencing a missing
        // value.
        ADD_FAILURE() << "no document in:\n" << form;
        return {};
    }
    // Only the first document is taken; anything after a separator in the form is not looked at.
    return *read.value();
}

// The form read back must give the same form again, so a stored document never looks changed.
void expectFixedPoint(const std::string& form) {
    // One full cycle of reading and writing. A difference means that the reader loses something
    // the writer needs, or that the writer orders or quotes the value it read differently from the
    // one it was given.
    std::string again = normalisedForm(readBack(form));
    EXPECT_EQ(again, form);
    EXPECT_EQ(hashDoc(again), hashDoc(form));
}

// The head of a document with no field set, as the Empty layout case confirms. Tests that fill
// only Raw expect their entries straight after it, so a change to the head's layout has to be made
// here as well.
const std::string emptyHead = "kind: \"\"\nid: \"\"\nannotations:\n    pwd: \"\"\n"
                              "    triggers: []\n    blocks: []\n";

// Leaves the kind, id and annotations at their defaults, so the normalised form is emptyHead
// followed by the entries of raw in key order.
Document withRaw(Mapping raw) {
    Document doc;
    doc.Raw = std::move(raw);
    return doc;
}

// Exact equality of values, with NaN equal to NaN and the sign of zero counted.
bool sameValue(const Value& a, const Value& b) {
    // Values of different types are never equal here, even when the numbers match: the integer 1
    // and the float 1.0 differ. The check also makes each as<> on b below valid, since b then
    // holds the same type as a.
    if (a.v.index() != b.v.index())
        return false;
    if (a.is<double>()) {
        double x = a.as<double>();
        double y = b.as<double>();
        // NaN compares unequal to itself under ==, so it has to be settled before the comparison
        // below.
        if (std::isnan(x))
            return std::isnan(y);
        // 0.0 == -0.0 is true, so the sign bit is compared too. The negative zero tests rely on
        // this to notice a lost sign.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.is<Sequence>()) {
        const Sequence& x = a.as<Sequence>();
        const Sequence& y = b.as<Sequence>();
        // The form of std::equal with both ends also compares lengths, so [1] and [1, 2] differ
        // and neither range is overrun.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameValue);
    }
    if (a.is<Mapping>()) {
        const Mapping& x = a.as<Mapping>();
        const Mapping& y = b.as<Mapping>();
        // Entries are compared by position, so two mappings with the same entries in another order
        // are not the same. Callers must compare mappings whose entries are already in the order
        // they are written in.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](auto& p, auto& q) {
            return sameValue(p.first, q.first) && sameValue(p.second, q.second);
        });
    }
    if (a.is<bool>())
        return a.as<bool>() == b.as<bool>();
    if (a.is<std::int64_t>())
        return a.as<std::int64_t>() == b.as<std::int64_t>();
    if (a.is<std::uint64_t>())
        return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    if (a.is<Timestamp>())
        return a.as<Timestamp>() == b.as<Timestamp>();
    if (a.is<std::string>())
        return a.as<std::string>() == b.as<std::string>();
    // Reached when both values have the same type and no branch above took it. A type added to
    // Value needs its own branch, or any two of its values would count as equal here.
    return true; // null
}

// ---- Scalars ------------------------------------------------------------------------------

struct ScalarCase {
    Value value;
    // The exact text expected, quotes and escapes included. It also labels the case in test names
    // and failure messages.
    std::string written;
};

// gtest finds this overload by argument type and uses it to print the parameter in place of a dump
// of the object's bytes.
void PrintTo(const ScalarCase& c, std::ostream* os) {
    *os << c.written;
}

// Many forms, such as '-' and '?', differ only in characters that gtest does not allow in test
// names, so the index is passed along with the text.
std::string writtenName(const ::testing::TestParamInfo<ScalarCase>& info) {
    return testing::indexedName(info.index, info.param.written);
}

class WrittenScalar : public ::testing::TestWithParam<ScalarCase> {};

// One body serves both instantiations below: Texts for strings and Others for the remaining scalar
// types.
TEST_P(WrittenScalar, IsWrittenInItsOneForm) {
    EXPECT_EQ(yaml::writtenScalar(GetParam().value), GetParam().written);
}

// The groups show which rule wins. Text that would read as another type gets double quotes, so 123
// becomes "123". Text that cannot stand plain gets single quotes, with an inner quote doubled. A
// tab or unprintable character forces double quotes even where single ones would otherwise do, as
// with blank, tab, blank. Letter case matters for the boolean words: Yes is quoted but yEs stays
// plain. Likewise 1:30 is quoted as a base-60 number, while 1:2:x is not one.
INSTANTIATE_TEST_SUITE_P(
    Texts, WrittenScalar,
    ::testing::Values(
        // plain: reads back as the same text
        ScalarCase{std::string("abc"), "abc"}, ScalarCase{std::string("a:b"), "a:b"},
        ScalarCase{std::string("-a"), "-a"}, ScalarCase{std::string("a -"), "a -"},
        ScalarCase{std::string("a#b"), "a#b"}, ScalarCase{std::string("~a"), "~a"},
        ScalarCase{std::string("a,b[c]{d}"), "a,b[c]{d}"},
        ScalarCase{std::string("1:2:x"), "1:2:x"}, ScalarCase{std::string("1e"), "1e"},
        ScalarCase{std::string("yEs"), "yEs"}, ScalarCase{std::string("a  b"), "a  b"},
        ScalarCase{std::string("h\u00e9llo \u4e2d \U0001F600"), "h\u00e9llo \u4e2d \U0001F600"},
        ScalarCase{std::string("\u00a0"), "\u00a0"},
        // double-quoted: would read as another type, or a word other readers take as boolean
        ScalarCase{std::string(""), "\"\""}, ScalarCase{std::string("123"), "\"123\""},
        ScalarCase{std::string("1.5"), "\"1.5\""}, ScalarCase{std::string("-0"), "\"-0\""},
        ScalarCase{std::string("0x1F"), "\"0x1F\""}, ScalarCase{std::string("true"), "\"true\""},
        ScalarCase{std::string("False"), "\"False\""}, ScalarCase{std::string("~"), "\"~\""},
        ScalarCase{std::string("NULL"), "\"NULL\""}, ScalarCase{std::string(".inf"), "\".inf\""},
        ScalarCase{std::string("2001-12-14"), "\"2001-12-14\""},
        ScalarCase{std::string("y"), "\"y\""}, ScalarCase{std::string("N"), "\"N\""},
        ScalarCase{std::string("Yes"), "\"Yes\""}, ScalarCase{std::string("no"), "\"no\""},
        ScalarCase{std::string("ON"), "\"ON\""}, ScalarCase{std::string("Off"), "\"Off\""},
        ScalarCase{std::string("1:30"), "\"1:30\""}, ScalarCase{std::string("0:59"), "\"0:59\""},
        ScalarCase{std::string("-1:30"), "\"-1:30\""},
        ScalarCase{std::string("12:30:45.5"), "\"12:30:45.5\""},
        // single-quoted: may not stand plain
        ScalarCase{std::string(" lead"), "' lead'"}, ScalarCase{std::string("trail "), "'trail '"},
        ScalarCase{std::string("- x"), "'- x'"}, ScalarCase{std::string("-"), "'-'"},
        ScalarCase{std::string("?"), "'?'"}, ScalarCase{std::string(":"), "':'"},
        ScalarCase{std::string("a: b"), "'a: b'"}, ScalarCase{std::string("a:"), "'a:'"},
        ScalarCase{std::string("a #b"), "'a #b'"}, ScalarCase{std::string("#a"), "'#a'"},
        ScalarCase{std::string("&a"), "'&a'"}, ScalarCase{std::string("*a"), "'*a'"},
        ScalarCase{std::string("!a"), "'!a'"}, ScalarCase{std::string("%a"), "'%a'"},
        ScalarCase{std::string("@a"), "'@a'"}, ScalarCase{std::string("`a"), "'`a'"},
        ScalarCase{std::string("|a"), "'|a'"}, ScalarCase{std::string(">a"), "'>a'"},
        ScalarCase{std::string("[a"), "'[a'"}, ScalarCase{std::string("}a"), "'}a'"},
        ScalarCase{std::string(",a"), "',a'"}, ScalarCase{std::string("---"), "'---'"},
        ScalarCase{std::string("...x"), "'...x'"}, ScalarCase{std::string("\"a"), "'\"a'"},
        ScalarCase{std::string(" it's "), "' it''s '"},
        // double-quoted with escapes: tabs and characters that are not printable
        ScalarCase{std::string("a\tb"), "\"a\\tb\""}, ScalarCase{std::string(" \t "), "\" \\t \""},
        ScalarCase{std::string("a\x01"
                               "b"),
                   "\"a\\x01b\""},
        ScalarCase{std::string(1, '\0'), "\"\\0\""}, ScalarCase{std::string("\x7f"), "\"\\x7F\""},
        ScalarCase{std::string("\x1b"), "\"\\e\""}, ScalarCase{std::string("a\rb"), "\"a\\rb\""},
        ScalarCase{std::string("\a\b\v\f"), "\"\\a\\b\\v\\f\""},
        ScalarCase{std::string("\u0080\u009f"), "\"\\x80\\x9F\""},
        ScalarCase{std::string("\uFFFE"), "\"\\uFFFE\""},
        ScalarCase{std::string("tab\t\"q\"\\"), "\"tab\\t\\\"q\\\"\\\\\""}),
    writtenName);

// Floats take the fewest digits that give the same double, with an exponent from a million up and
// below 0.0001: 100000.0 is "100000" but 1e6 is "1e+06", and 0.0001 stays while 1e-5 is "1e-05".
// In a Timestamp the last two fields are nanoseconds and the offset in minutes: 100'000'000 gives
// ".1", as trailing zeros are dropped, -300 gives "-05:00" and offset 0 gives "Z".
INSTANTIATE_TEST_SUITE_P(
    Others, WrittenScalar,
    ::testing::Values(
        ScalarCase{Null{}, "null"}, ScalarCase{true, "true"}, ScalarCase{false, "false"},
        ScalarCase{std::int64_t{0}, "0"}, ScalarCase{std::int64_t{-17}, "-17"},
        ScalarCase{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        ScalarCase{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        ScalarCase{1.0, "1"}, ScalarCase{1.5, "1.5"}, ScalarCase{-0.5, "-0.5"},
        ScalarCase{123456.0, "123456"}, ScalarCase{100000.0, "100000"}, ScalarCase{1e6, "1e+06"},
        ScalarCase{1234567.0, "1.234567e+06"}, ScalarCase{1e-5, "1e-05"},
        ScalarCase{0.0001, "0.0001"}, ScalarCase{0.000123, "0.000123"}, ScalarCase{-1e-7, "-1e-07"},
        ScalarCase{1e21, "1e+21"}, ScalarCase{1e100, "1e+100"},
        ScalarCase{0.1 + 0.2, "0.30000000000000004"},
        ScalarCase{3.14159265358979323846, "3.141592653589793"}, ScalarCase{5e-324, "5e-324"},
        ScalarCase{1.7976931348623157e308, "1.7976931348623157e+308"}, ScalarCase{0.0, "0"},
        ScalarCase{std::numeric_limits<double>::quiet_NaN(), ".nan"},
        ScalarCase{std::numeric_limits<double>::infinity(), ".inf"},
        ScalarCase{-std::numeric_limits<double>::infinity(), "-.inf"},
        ScalarCase{Timestamp{2001, 12, 14, 21, 59, 43, 0, 0}, "2001-12-14T21:59:43Z"},
        ScalarCase{Timestamp{2001, 12, 14, 21, 59, 43, 100'000'000, -300},
                   "2001-12-14T21:59:43.1-05:00"},
        ScalarCase{Timestamp{2001, 12, 14, 21, 59, 43, 123'456'789, 330},
                   "2001-12-14T21:59:43.123456789+05:30"},
        ScalarCase{Timestamp{987, 1, 2, 3, 4, 5, 500, 0}, "0987-01-02T03:04:05.0000005Z"}),
    writtenName);

// Every double is written in a form that reads back as the same number: as that float, or,
// when it has no fraction and a small exponent, as the integer of the same value.
TEST(FloatForm, ReadsBackAsTheSameNumber) {
    std::mt19937_64 random(7);
    // Values at the edges: just below a million, where the notation changes; 2^53 + 1, which no
    // double can hold and which rounds to 9007199254740992; the smallest subnormal and the
    // smallest normal double.
    std::vector<double> numbers = {0.1,
                                   2.5e-5,
                                   9.999999e5,
                                   999999.5,
                                   1e5,
                                   123456.789,
                                   9007199254740993.0,
                                   4.9e-324,
                                   2.2250738585072014e-308};
    for (int k = 0; k < 20000; ++k) {
        // Random bits copied into a double spread the numbers over the whole range of exponents.
        // They can also form NaN or infinity, which isfinite drops because neither is written as a
        // number.
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            numbers.push_back(d);
        // A whole number from -1000000 to 999999 scaled by a power of two from -40 to 39. Random
        // bits seldom give integral values of moderate size, and this does: 500000 scaled by 2^-2
        // is 125000, which is written without a fraction and so tests the integer branch below.
        numbers.push_back(std::ldexp(static_cast<double>(random() % 2000000) - 1e6,
                                     static_cast<int>(random() % 80) - 40));
    }
    for (double d : numbers) {
        std::string written = yaml::writtenScalar(d);
        Value back = yaml::resolvePlain(written);
        // A result that is still a float must match exactly, sign of zero included.
        if (back.is<double>()) {
            EXPECT_TRUE(sameValue(back, d)) << written;
        } else {
            // The only other type allowed is a signed integer. A text or an unsigned integer
            // coming back means the written form was resolved wrongly.
            ASSERT_TRUE(back.is<std::int64_t>()) << written;
            EXPECT_EQ(static_cast<double>(back.as<std::int64_t>()), d) << written;
            // The equality above cannot catch this, since 0 equals -0.0 once converted to double.
            EXPECT_FALSE(d == 0 && std::signbit(d))
                << "negative zero must stay a float: " << written;
        }
    }
}

// ---- Texts read back -----------------------------------------------------------------------

// Texts built from the characters that matter to quoting, each written as a value and as a
// key, must read back as the same text with the same normalised form.
TEST(TextForm, EveryTextReadsBackAsItself) {
    // Besides single characters, the list holds whole words and markers such as null, --- and a
    // date. Joining single characters at random would hardly ever produce them, yet they decide
    // whether a text needs quotes.
    const std::vector<std::string> pieces = {
        " ",      "\n",     "\t",     "-",      ":",          "#",    "?",    "'",
        "\"",     "\\",     "a",      "Y",      "1",          "0",    ".",    "~",
        "|",      ">",      "[",      "{",      ",",          "&",    "*",    "!",
        "%",      "@",      "`",      "\r",     "e",          "x",    "_",    "\u00e9",
        "\u0085", "\u2028", "\u2029", "\uFEFF", "\U0001F600", "\x01", "\x7f", "---",
        "...",    "null",   "true",   "no",     "2001-12-14", "1:30", "0x",   "inf"};
    std::mt19937 random(11);
    // Multi-line texts chosen by hand: none, one or several final line feeds, and blanks or tabs
    // at the start of a line or just before a break, where block and quoted styles differ in what
    // they keep.
    std::vector<std::string> texts = {"\n",  "\n\n", "a\n",   "a\n\n\n", " a\nb", "\ta\nb",
                                      "\na", "a\n ", "a \nb", "a\n\tb",  "a\t\nb"};
    for (int k = 0; k < 3000; ++k) {
        std::string text;
        // Zero to five pieces, so the empty text is tried as well.
        int length = static_cast<int>(random() % 6);
        for (int p = 0; p < length; ++p)
            text += pieces[random() % pieces.size()];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        // The suffix keeps the second key distinct from "k" and from the head's own keys whatever
        // the text is, the empty text included, so Raw has exactly two entries.
        Document doc = withRaw({{std::string("k"), text}, {text + "#key", std::string("v")}});
        // The same text also stands as a head field and, on the next line, as a list item, because
        // what may stand plain and how far a block is indented depend on the place.
        doc.Kind = text;
        doc.Annotations.Triggers = std::vector<std::string>{text};
        std::string form = normalisedForm(doc);
        Document back = readBack(form);
        EXPECT_EQ(back.Kind, text) << form;
        // ASSERT stops the test here, since front() on a missing or empty list would be undefined.
        ASSERT_TRUE(back.Annotations.Triggers && back.Annotations.Triggers->size() == 1) << form;
        EXPECT_EQ(back.Annotations.Triggers->front(), text) << form;
        ASSERT_TRUE(back.Raw && back.Raw->size() == 2) << form;
        // Which entry comes first depends on the text, because entries are written in key order.
        // The loop therefore tells them apart by key and not by position.
        for (const auto& [key, value] : *back.Raw) {
            if (key.as<std::string>() == "k")
                EXPECT_TRUE(sameValue(value, text)) << form;
            else
                EXPECT_EQ(key.as<std::string>(), text + "#key") << form;
        }
        EXPECT_EQ(normalisedForm(back), form);
    }
}

// ---- Key order ------------------------------------------------------------------------------

// Each list is in key order: every earlier key compares below every later one.
void expectAscending(const std::vector<Value>& keys) {
    // Every pair is compared, not just neighbours, and in both directions. A comparison that is
    // right for neighbours can still be wrong further apart, or give the same sign whichever way
    // round it is asked.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(yaml::compareKeys(keys[i], keys[i]), 0) << yaml::writtenScalar(keys[i]);
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_LT(yaml::compareKeys(keys[i], keys[j]), 0)
                << yaml::writtenScalar(keys[i]) << " before " << yaml::writtenScalar(keys[j]);
            EXPECT_GT(yaml::compareKeys(keys[j], keys[i]), 0)
                << yaml::writtenScalar(keys[j]) << " after " << yaml::writtenScalar(keys[i]);
        }
    }
}

// Builds each std::string explicitly, so that a literal becomes a text value and the choice of
// type is not left to a conversion from a pointer.
std::vector<Value> texts(std::initializer_list<const char*> list) {
    std::vector<Value> out;
    for (const char* s : list)
        out.emplace_back(std::string(s));
    return out;
}

TEST(KeyOrder, TextsCompareByCharactersAndDigitRuns) {
    // Digit runs compare by value, so item2 precedes item10, and on equal values fewer leading
    // zeros come first: 7, 07, 007. Letters follow punctuation and digits, as in a-b, a1b, ab,
    // except right after a digit run, where the letter comes first: a1b before a1-. Capitals
    // precede small letters, as B before a.
    const std::vector<std::vector<Value>> orders = {
        texts({"", "7", "07", "007", "B", "a", "a-b", "a1b", "a12", "ab", "item2", "item10"}),
        texts({"_x", "Bx", "a/", "a:", "a~", "a0", "a1b", "a1-", "a5", "ax", "z", "\u00e9"}),
        texts({"a13", "a101", "a102", "a1001", "n", "n0", "n00", "v1.9", "v1.10", "x9", "x09",
               "x10", "x010"}),
        // digit runs longer than any integer type, compared by value
        texts({"a18446744073709551615x", "a18446744073709551616", "a99999999999999999999999",
               "a100000000000000000000000", "a0100000000000000000000000"}),
        // letters beyond ASCII compare as letters: after digits and punctuation
        texts({"x-", "x1", "xZ", "x\u00e9", "x\u4e2d", "x\U0001D400"})};
    for (const auto& order : orders)
        expectAscending(order);
}

TEST(KeyOrder, TypesHaveOneTotalOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers and booleans share one scale, with false just before 0 and true just before 1; NaN
    // ends it, followed by null, texts, timestamps, sequences and mappings. Timestamps compare by
    // instant: 22:00 at +60 minutes is 21:00 UTC and so precedes 21:30 UTC. The last two are the
    // same instant, 23:30 at +120 minutes being 21:30 UTC, and the offset decides. Sequences
    // compare item by item, a shorter one before its own extension.
    expectAscending({-inf,
                     std::int64_t{-3},
                     -0.5,
                     false,
                     std::int64_t{0},
                     -0.0,
                     0.5,
                     true,
                     std::int64_t{1},
                     1.5,
                     std::int64_t{2},
                     1e3,
                     std::numeric_limits<std::uint64_t>::max(),
                     1e20,
                     inf,
                     std::numeric_limits<double>::quiet_NaN(),
                     Null{},
                     std::string(""),
                     std::string("1"),
                     std::string("a"),
                     Timestamp{2001, 12, 14, 22, 0, 0, 0, 60},
                     Timestamp{2001, 12, 14, 21, 30, 0, 0, 0},
                     Timestamp{2001, 12, 14, 21, 30, 0, 1, 0},
                     Timestamp{2001, 12, 14, 23, 30, 0, 1, 120},
                     Sequence{},
                     Sequence{std::int64_t{1}},
                     Sequence{std::int64_t{1}, Null{}},
                     Sequence{std::int64_t{2}},
                     Mapping{}});
}

// Sorting random keys and checking every pair proves the order consistent (no cycles), so the
// written form does not depend on the order of the input.
TEST(KeyOrder, IsConsistentOverRandomKeys) {
    const std::vector<std::string> pieces = {"a", "B", "z", "0", "00",     "1",      "9", "10",
                                             "-", "_", ".", "~", "\u00e9", "\u4e2d", " "};
    std::mt19937 random(5);
    // Ends up with 352 keys: 300 texts, 30 integers, 20 floats, null and true.
    std::vector<Value> keys;
    for (int k = 0; k < 300; ++k) {
        std::string text;
        for (int p = static_cast<int>(random() % 5); p > 0; --p)
            text += pieces[random() % pieces.size()];
        keys.emplace_back(text);
        // Integers from -3 to 3 and, below, floats from -1.5 to 1.5 in steps of a half. The ranges
        // overlap on purpose of comparing across types: 1 and 1.0 can both occur and must tie.
        if (k % 10 == 0)
            keys.emplace_back(static_cast<std::int64_t>(random() % 7) - 3);
        if (k % 15 == 0)
            keys.emplace_back(static_cast<double>(random() % 7) / 2 - 1.5);
    }
    keys.emplace_back(Null{});
    keys.emplace_back(true);
    std::sort(keys.begin(), keys.end(),
              [](const Value& a, const Value& b) { return yaml::compareKeys(a, b) < 0; });
    // Neighbours in order would not rule out a cycle, so all pairs are checked. Equal keys do
    // occur among the random ones, hence "less or equal", and ASSERT ends the test at the first
    // bad pair instead of reporting thousands.
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            ASSERT_LE(yaml::compareKeys(keys[i], keys[j]), 0)
                << yaml::writtenScalar(keys[i]) << " / " << yaml::writtenScalar(keys[j]);
}

TEST(KeyOrder, FormDoesNotDependOnInputOrder) {
    Mapping entries = {{std::string("item10"), std::int64_t{1}},
                       {std::string("item2"), std::int64_t{2}},
                       {std::string("B"), Mapping{{true, std::int64_t{1}},
                                                  {Null{}, std::int64_t{2}},
                                                  {std::int64_t{-4}, std::int64_t{3}},
                                                  {std::string("x"), std::int64_t{4}}}},
                       {std::string("a"), std::int64_t{3}}};
    // Only the outer entries are reversed. The order inside B is covered by the literal form
    // below, where -4, true, null and x come out sorted although they were given differently.
    Mapping reversed(entries.rbegin(), entries.rend());
    std::string form = normalisedForm(withRaw(entries));
    EXPECT_EQ(form, normalisedForm(withRaw(reversed)));
    // Two forms could agree and both be wrong, so the expected order is also spelled out: B before
    // a, and item2 before item10.
    EXPECT_EQ(form, emptyHead + "B:\n    -4: 3\n    true: 1\n    null: 2\n    x: 4\n"
                                "a: 3\nitem2: 2\nitem10: 1\n");
}

// ---- Layout ---------------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    Document doc;
    std::string form;
};

// Prints the short name, since a whole Document would be unreadable in a failure message.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Raw is filled out of key order, so the expected form also shows the sorting: content, mode,
// owner, path. The mode 420 is octal 0644. The stream writer tests use this document too.
Document motd() {
    Document doc;
    doc.Kind = "file";
    doc.ID = "motd";
    doc.Annotations.Triggers = std::vector<std::string>{"web-"};
    doc.Raw = Mapping{{std::string("path"), std::string("/etc/motd")},
                      {std::string("mode"), std::int64_t{420}},
                      {std::string("content"), std::string("Hello\n")},
                      {std::string("owner"), Null{}}};
    return doc;
}

Document nested() {
    // Sits inside a list item, so its keys start two columns right of the dash and its own
    // children are indented from there.
    Mapping deep = {{std::string("k"), std::string("a\nb\n")},
                    {std::string("l"), Sequence{std::int64_t{1}, Sequence{}}},
                    {std::string("m"), Mapping{{std::string("r"), std::int64_t{2}}}}};
    // One item of each kind that is laid out differently: multi-line text, a sequence within a
    // sequence, a filled mapping, an empty mapping and null.
    Sequence items = {std::string("x\ny"),
                      Sequence{std::string("p\nq\n\n"), Sequence{std::int64_t{1}, Mapping{}}}, deep,
                      Mapping{}, Null{}};
    Document doc;
    doc.Kind = "k\nl";
    // Would read back as a number if written plain, so the form must quote it. The block named
    // "yes" below tests the same for a word taken as boolean.
    doc.ID = "007";
    doc.Annotations.Pwd = "/w";
    doc.Annotations.Blocks = std::vector<std::string>{"a", "yes"};
    doc.Raw =
        Mapping{{std::string("s"), items},
                {std::string("m"),
                 Mapping{{std::string("o"), Mapping{{std::string("p"), std::string("t\nu")}}}}},
                {std::string("e"), Mapping{}}};
    return doc;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// The literal comparison pins the layout, and the fixed point check then shows that the reader
// understands it.
TEST_P(Layout, MatchesTheNormalisedForm) {
    std::string form = normalisedForm(GetParam().doc);
    EXPECT_EQ(form, GetParam().form);
    expectFixedPoint(form);
}

// The sign after the bar records the final line feeds: |- for none, | for exactly one, |+ for
// more. So "p\nq\n\n" is written with |+ and an empty line. Children of a mapping go to the next
// multiple of four columns: inside a list item the key l stands at column 6 and its items at
// column 8. Empty collections stay on one line as [] or {}, and unset trigger or block lists are
// written as [].
INSTANTIATE_TEST_SUITE_P(
    Documents, Layout,
    ::testing::Values(LayoutCase{"Empty", Document{}, emptyHead},
                      LayoutCase{
                          "Motd", motd(),
                          "kind: file\nid: motd\nannotations:\n    pwd: \"\"\n    triggers:\n"
                          "        - web-\n    blocks: []\ncontent: |\n    Hello\nmode: 420\n"
                          "owner: null\npath: /etc/motd\n"},
                      LayoutCase{"Nested", nested(),
                                 "kind: |-\n    k\n    l\nid: \"007\"\nannotations:\n    pwd: /w\n"
                                 "    triggers: []\n    blocks:\n        - a\n        - \"yes\"\n"
                                 "e: {}\n"
                                 "m:\n    o:\n        p: |-\n            t\n            u\n"
                                 "s:\n"
                                 "    - |-\n      x\n      y\n"
                                 "    - - |+\n        p\n        q\n\n"
                                 "      - - 1\n        - {}\n"
                                 "    - k: |\n        a\n        b\n"
                                 "      l:\n        - 1\n        - []\n"
                                 "      m:\n        r: 2\n"
                                 "    - {}\n"
                                 "    - null\n"}),
    testing::CaseName{});

// ---- Faults the writer mends ----------------------------------------------------------------

// Negative zero written "-0" would read back as the integer 0.
TEST(MendedFaults, NegativeZeroStaysAFloat) {
    std::string form = normalisedForm(withRaw({{std::string("x"), -0.0}}));
    EXPECT_EQ(form, emptyHead + "x: -0.0\n");
    Document back = readBack(form);
    ASSERT_TRUE(back.Raw);
    // Checked apart from the fixed point, since sameValue also fails if the value came back as an
    // integer or lost its sign.
    EXPECT_TRUE(sameValue(back.Raw->front().second, -0.0));
    expectFixedPoint(form);
}

// A float with an integral value below a million is written as an integer and reads back as
// one, so it takes that integer's place in the order of keys; otherwise the keys of its form
// would be ordered differently once read back, and the stored hash would never match again.
TEST(MendedFaults, IntegralFloatsTakeTheirIntegersPlaceInKeyOrder) {
    // In the third case [1, 2] meets [1.0, 1]. If 1.0 sorted after 1, the second key would come
    // last; read back it is [1, 1], which sorts first, and the form would change. The second case
    // does the same with mappings as keys, one of them given unsorted: {b: 1, a: 1.0} has to
    // compare as {a: 1, b: 1}, ahead of {a: 1, b: 2}.
    const Mapping cases[] = {
        {{-0.0, std::string("a")}, {0.0, std::string("b")}},
        {{Mapping{{std::string("a"), std::int64_t{1}}, {std::string("b"), std::int64_t{2}}},
          std::int64_t{1}},
         {Mapping{{std::string("b"), std::int64_t{1}}, {std::string("a"), 1.0}}, std::int64_t{2}}},
        {{Sequence{std::int64_t{1}, std::int64_t{2}}, std::string("x")},
         {Sequence{1.0, std::int64_t{1}}, std::string("y")}},
    };
    for (const Mapping& keys : cases)
        expectFixedPoint(normalisedForm(withRaw({{std::string("m"), keys}})));
    // A tie is expected because both sides are written alike, as "0" here and as "100000" on the
    // next line.
    EXPECT_EQ(yaml::compareKeys(0.0, std::int64_t{0}), 0);
    EXPECT_EQ(yaml::compareKeys(1e5, std::int64_t{100000}), 0);
    EXPECT_GT(yaml::compareKeys(1e6, std::int64_t{1000000}), 0); // 1e+06 stays a float
    EXPECT_GT(yaml::compareKeys(-0.0, 0.0), 0);                  // -0.0 stays a float
}

// Texts whose literal block would need an indentation indicator are double-quoted.
TEST(MendedFaults, LeadingLineFeedOrBlankIsDoubleQuoted) {
    // Each pair is the text and its expected written form. Without the leading break or blank, a
    // text such as "a\nb" would be written as a literal block.
    const std::pair<std::string, std::string> cases[] = {
        {"\nabc", "\"\\nabc\""},
        {"\n", "\"\\n\""},
        {" a\nb", "\" a\\nb\""},
        {"\ta\nb\n", "\"\\ta\\nb\\n\""},
    };
    for (const auto& [text, written] : cases) {
        std::string form = normalisedForm(withRaw({{std::string("x"), text}}));
        EXPECT_EQ(form, emptyHead + "x: " + written + "\n");
        expectFixedPoint(form);
    }
}

// Characters a reader takes as line breaks or a byte-order mark are escaped; other printable
// characters stay as they are.
TEST(MendedFaults, BreakLikeCharactersAreEscaped) {
    // In the fifth case the text also has an ordinary line feed. One character that needs an
    // escape rules out the literal block, so the line feed becomes \n within the quotes. The last
    // case is the contrast: printable characters beyond ASCII stay plain.
    const std::pair<std::string, std::string> cases[] = {
        {"a\u0085b", "\"a\\Nb\""},        {"a\u2028b", "\"a\\Lb\""},
        {"a\u2029b", "\"a\\Pb\""},        {"\uFEFFab", "\"\\uFEFFab\""},
        {"x\u0085y\nz", "\"x\\Ny\\nz\""}, {"\U0001F600 \u00e9", "\U0001F600 \u00e9"},
    };
    for (const auto& [text, written] : cases) {
        std::string form = normalisedForm(withRaw({{std::string("x"), text}}));
        EXPECT_EQ(form, emptyHead + "x: " + written + "\n");
        // The value itself is compared as well, because a character lost on the first reading
        // could still leave a form that repeats unchanged from then on.
        Document back = readBack(form);
        ASSERT_TRUE(back.Raw);
        EXPECT_TRUE(sameValue(back.Raw->front().second, text));
        expectFixedPoint(form);
    }
}

// Keys are the same key exactly when they are written alike.
TEST(MendedFaults, KeysWrittenAlikeAreTheSameKey) {
    // The types differ within each pair but the written text does not: 1.0 is written "1" and 1e3
    // is written "1000".
    const std::pair<Value, Value> same[] = {
        {std::int64_t{1}, 1.0},
        {std::int64_t{1000}, 1e3},
        {std::int64_t{5}, std::uint64_t{5}},
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(yaml::writtenScalar(a), yaml::writtenScalar(b));
    // Quotes keep the text "1" apart from the number 1. The last two pairs show that a real line
    // feed differs from a backslash followed by n, and that a final line feed leaves a trace in
    // the written form.
    const std::pair<Value, Value> different[] = {
        {std::int64_t{1}, std::string("1")},
        {true, std::string("true")},
        {Null{}, std::string("null")},
        {-0.0, std::int64_t{0}},
        {std::string("a\nb"), std::string("a\\nb")},
        {std::string("a\nb\n"), std::string("a\nb")},
    };
    for (const auto& [a, b] : different)
        EXPECT_NE(yaml::writtenScalar(a), yaml::writtenScalar(b));
}

// A key with a line break, or too long for the parser to find its ":", is written in the
// explicit form; shorter keys stay implicit.
TEST(MendedFaults, KeysThatCannotBeImplicitAreExplicit) {
    // The longest key that stays implicit has 1024 characters, and one more makes it explicit.
    const std::string longest(1024, 'k');
    const std::string tooLong(1025, 'k');
    // The text has only 1023 characters. Two quotes and the two-character escape for the tab bring
    // the written key to 1026, so the limit applies to the written form and not to the text.
    const std::string longQuoted = std::string(1022, 'q') + "\t"; // 1026 characters written
    // Shows that the limit counts characters: a count of bytes would make this key explicit.
    std::string wide;
    for (int k = 0; k < 1000; ++k)
        wide += "\u00e9"; // 2000 bytes but 1000 characters

    struct Case {
        Value key;
        Value value;
        // The entry as it stands at the top level, right after emptyHead.
        std::string entry;
    };
    // In the explicit form the key follows "? " and the value follows ": " on a line of its own.
    // Both take two columns, so a block key's lines and the further entries of a collection value
    // are indented by two, as with d under c.
    const Case cases[] = {
        {longest, std::string("v"), longest + ": v\n"},
        {wide, std::string("v"), wide + ": v\n"},
        {tooLong, std::string("v"), "? " + tooLong + "\n: v\n"},
        {longQuoted, std::int64_t{1}, "? \"" + std::string(1022, 'q') + "\\t\"\n: 1\n"},
        {std::string("a\nb"), std::string("v"), "? |-\n  a\n  b\n: v\n"},
        {std::string("a\nb\n"),
         Mapping{{std::string("c"), std::int64_t{1}},
                 {std::string("d"), Sequence{std::int64_t{2}}}},
         "? |\n  a\n  b\n: c: 1\n  d:\n    - 2\n"},
        {std::string("x\ny"), Sequence{std::string("p\nq"), std::int64_t{3}},
         "? |-\n  x\n  y\n: - |-\n    p\n    q\n  - 3\n"},
    };
    for (const Case& c : cases) {
        std::string form = normalisedForm(withRaw({{c.key, c.value}}));
        EXPECT_EQ(form, emptyHead + c.entry);
        expectFixedPoint(form);
        // Nested one level, the same entry moves four columns right.
        std::string nestedForm =
            normalisedForm(withRaw({{std::string("m"), Mapping{{c.key, c.value}}}}));
        // No literal is compared for the nested form. Reading it back and checking key and value
        // shows that the deeper indentation still parses to the same entry.
        Document back = readBack(nestedForm);
        ASSERT_TRUE(back.Raw);
        const Mapping& inner = back.Raw->front().second.as<Mapping>();
        // Makes front() below valid and would also catch an explicit key that was split into
        // several entries.
        ASSERT_EQ(inner.size(), 1u) << nestedForm;
        EXPECT_TRUE(sameValue(inner.front().first, c.key)) << nestedForm;
        EXPECT_TRUE(sameValue(inner.front().second, c.value)) << nestedForm;
        expectFixedPoint(nestedForm);
    }
}

// Sequences and mappings as keys of nested mappings stand in the explicit form too, after
// the scalar keys.
TEST(MendedFaults, CollectionKeysAreExplicit) {
    // Given in the reverse of the order they are written in: z first, then the sequence, then the
    // mapping.
    Mapping keys = {{Mapping{{std::string("k"), Sequence{}}}, Null{}},
                    {Sequence{std::string("a"), std::int64_t{2}}, std::string("v")},
                    {std::string("z"), std::int64_t{1}}};
    std::string form = normalisedForm(withRaw({{std::string("m"), keys}}));
    // A collection key begins right after "? ", so the sequence's second item is aligned two
    // columns further in than the question mark.
    EXPECT_EQ(form, emptyHead + "m:\n    z: 1\n    ? - a\n      - 2\n    : v\n"
                                "    ? k: []\n    : null\n");
    expectFixedPoint(form);
}

// ---- Round trip -----------------------------------------------------------------------------

// A document with values of every type reads back from its form as the same content, with
// the same form and hash.
TEST(RoundTrip, EveryValueTypeReadsBack) {
    // One key of each scalar type, with false placed after larger numbers so that the written
    // order differs from this one.
    Mapping nestedKeys = {{std::int64_t{-3}, std::string("a")},
                          {1.5, std::string("b")},
                          {std::numeric_limits<std::uint64_t>::max(), std::string("c")},
                          {false, std::string("d")},
                          {Null{}, std::string("e")},
                          {std::string("1"), std::string("f")},
                          {Timestamp{2020, 2, 29, 1, 2, 3, 40, -90}, std::string("g")}};
    Document doc;
    doc.Kind = "package";
    // This and the values below are texts that would change type or break the line's syntax if
    // written plain: a boolean word, a path containing ": " and a trigger that looks like a
    // base-60 number.
    doc.ID = "true";
    doc.Annotations.Pwd = "/srv/app: x";
    doc.Annotations.Triggers = std::vector<std::string>{"svc-", "1:30"};
    // Set to an empty list and not left unset. Both are written as [], and the comparison below
    // expects [] to read back as a list that is set.
    doc.Annotations.Blocks = std::vector<std::string>{};
    // The floats leave out integral values below a million, such as 1.0: these are written as
    // integers and would come back with another type, which sameValue rejects.
    doc.Raw = Mapping{{std::string("floats"),
                       Sequence{1e-7, 2.5, 1e300, -0.0, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()}},
                      {std::string("ints"), Sequence{std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::uint64_t>::max()}},
                      {std::string("when"), Timestamp{1999, 12, 31, 23, 59, 59, 999'999'999, 840}},
                      {std::string("keys"), nestedKeys},
                      {std::string("text"), std::string("line one\n\tline two\n\n")},
                      {std::string("none"), Null{}},
                      {std::string("on"), true}};
    std::string form = normalisedForm(doc);
    Document back = readBack(form);
    EXPECT_EQ(back.Kind, doc.Kind);
    EXPECT_EQ(back.ID, doc.ID);
    EXPECT_EQ(back.Annotations.Pwd, doc.Annotations.Pwd);
    EXPECT_EQ(back.Annotations.Triggers, doc.Annotations.Triggers);
    EXPECT_EQ(back.Annotations.Blocks, doc.Annotations.Blocks);
    ASSERT_TRUE(back.Raw);
    for (const auto& [key, value] : *doc.Raw) {
        // Looks each entry up by key, because the entries read back are in key order and not in
        // the order given here.
        auto found = std::find_if(back.Raw->begin(), back.Raw->end(),
                                  [&](const auto& entry) { return sameValue(entry.first, key); });
        ASSERT_NE(found, back.Raw->end()) << key.as<std::string>();
        // sameValue compares mappings by position, and the entries of nestedKeys come back sorted,
        // with false ahead of 1.5. That mapping is covered by the fixed point check at the end
        // instead.
        if (!value.is<Mapping>()) {
            EXPECT_TRUE(sameValue(found->second, value)) << key.as<std::string>();
        }
    }
    expectFixedPoint(form);
}

// Differently laid out inputs of the same content give the same form and hash.
TEST(RoundTrip, LayoutCommentsAndNotationLeaveNoTrace) {
    // The same content three times over: the mode as 0644, 420 and 0o644, the size as 1.0, 1e0 and
    // 1, and the annotations missing, empty, or holding a null and an empty list. Key order,
    // quoting, comments and block or flow style vary as well.
    const std::string inputs[] = {
        "kind: file\nid: x\nmode: 0644\nsize: 1.0\nlist: [a, b]\n",
        "# comment\nsize: 1e0   # one\nlist:\n- a\n- b\nid: x\nmode: 420\nkind: file\n"
        "annotations: {}\n",
        "{kind: 'file', \"id\": x, size: 1, mode: 0o644, list: [\"a\", 'b'],\n"
        " annotations: {blocks: ~, triggers: []}}\n",
    };
    std::string first;
    for (const std::string& input : inputs) {
        std::string form = normalisedForm(readBack(input));
        // The first input's form becomes the reference for the others, and the literal after the
        // loop then pins that reference.
        if (first.empty())
            first = form;
        EXPECT_EQ(form, first);
        EXPECT_EQ(hashDoc(form), hashDoc(first));
    }
    EXPECT_EQ(first, "kind: file\nid: x\nannotations:\n    pwd: \"\"\n    triggers: []\n"
                     "    blocks: []\nlist:\n    - a\n    - b\nmode: 420\nsize: 1\n");
}

// ---- Stream writer and hash -----------------------------------------------------------------

TEST(StreamWriter, SeparatorBelongsToEveryLaterDocument) {
    Document first = motd();
    Document second;
    second.Kind = "service";
    std::string sink;
    StreamWriter writer(sink);
    writer.write(first);
    // The document is in the sink before close is called, and no separator follows it. The
    // separator only appears once a second document is written.
    EXPECT_EQ(sink, normalisedForm(first));
    writer.write(second);
    EXPECT_EQ(sink, normalisedForm(first) + "---\n" + normalisedForm(second));

    // The writer remembers that a document has been written and does not look at the sink to find
    // out. A caller may therefore take the text out after each write, and the pieces joined
    // together still form one stream.
    sink.clear();
    writer.write(first);
    EXPECT_EQ(sink, "---\n" + normalisedForm(first));
    sink.clear();
    writer.write(second);
    writer.close();
    // The sink holds just the document and its separator, so close adds no end marker.
    EXPECT_EQ(sink, "---\n" + normalisedForm(second));
}

// An empty stream gets neither a separator nor an empty document.
TEST(StreamWriter, NothingWrittenLeavesTheSinkEmpty) {
    std::string sink;
    StreamWriter writer(sink);
    writer.close();
    EXPECT_EQ(sink, "");
}

TEST(StreamWriter, StreamReadsBackDocumentByDocument) {
    // The document with nothing set stands in the middle, to show that it counts as a document of
    // its own and does not merge with its neighbours. The last one has multi-line blocks, which
    // must not be mistaken for separators.
    std::vector<Document> docs = {motd(), Document{}, nested()};
    std::string sink;
    StreamWriter writer(sink);
    for (const Document& doc : docs)
        writer.write(doc);
    writer.close();
    DocumentReader reader(sink);
    for (const Document& doc : docs) {
        Result<std::optional<Document>> read = reader.read();
        ASSERT_TRUE(read.ok() && read.value()) << sink;
        // Compares forms and not fields, since reading may turn an unset list into an empty one
        // while the form stays the same.
        EXPECT_EQ(normalisedForm(*read.value()), normalisedForm(doc));
    }
    // After the last document a read succeeds but holds nothing, so the end of a stream can be
    // told from an error.
    Result<std::optional<Document>> end = reader.read();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value());
}

TEST(HashDoc, IsSha256InLowercaseHex) {
    EXPECT_EQ(hashDoc(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hashDoc("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The integer and the text give x: 1 and x: "1". The quotes alone must change the hash, or a
    // change of type in a stored document would go unnoticed.
    EXPECT_NE(hashDoc(normalisedForm(withRaw({{std::string("x"), std::int64_t{1}}}))),
              hashDoc(normalisedForm(withRaw({{std::string("x"), std::string("1")}}))));
}

} // namespace
} // namespace morl
