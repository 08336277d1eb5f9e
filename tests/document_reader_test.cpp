/*
 * Checks how a YAML stream is turned into Documents, one read at a time, by rendering what comes
 * back as a line of text and comparing it with the expected line. Most tests are tables of input
 * and expected text run through a few helpers, which drive a fresh reader until it gives a
 * document, an error or the end. Refusal tests build inputs that are small in themselves but
 * expand or nest far beyond their size. Round-trip tests go the other way: they write a Document
 * with normalisedForm, read the text back and require the same content, first for a hand-made
 * document and then for seeded random ones. The global allocation operators are replaced to count
 * heap bytes, which one test uses to bound the peak.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "documents/document.h"
#include "documents/yaml/emitter.h"
#include "support/case_name.h"

// The bytes allocated through operator new and not yet freed, and their peak: what reading a
// document holds at its worst, measured without timing.
namespace {
// Both counters are atomic because allocation can happen on any thread of the test program. They
// count usable block sizes as malloc reports them, not the sizes asked for.
std::atomic<std::size_t> heapLive{0};
std::atomic<std::size_t> heapPeak{0};
} // namespace

// Replaces the global operator for the whole test program, gtest included. The standard library's
// default array and nothrow forms call this one, so they are counted too; the forms for
// over-aligned types are not.
void* operator new(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    // The atomic += returns the new total, so live is the exact count right after this allocation
    // even when other threads allocate meanwhile. The usable size is taken because operator delete
    // can ask for the same number again, which keeps additions and subtractions in balance.
    std::size_t live = heapLive += malloc_usable_size(p);
    // Raises the peak to live without a lock. When the exchange fails it loads the current peak
    // into peak, so the loop either tries again or stops because another thread has already stored
    // a value at least as high.
    for (std::size_t peak = heapPeak; live > peak && !heapPeak.compare_exchange_weak(peak, live);) {
    }
    return p;
}

// Deleting null must do nothing, hence the test.
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        // The size has to be read before the block is freed; afterwards the pointer may no longer
        // be passed to malloc_usable_size.
        heapLive -= malloc_usable_size(p);
        std::free(p);
    }
}

// The compiler may call this sized form for the same blocks. It ignores the size and forwards, so
// that the amount subtracted is the usable size that was added, not the size requested.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace morl {
namespace {

using yaml::Value;

// A compact, type-tagged rendering of a value, so that tables can state what a value must be:
// "int:420", "str:0644", "seq[str:a,null]", "map{str:a=bool:true}".
std::string show(const Value& v) {
    // The case numbers are positions in the variant held by Value, so they must follow the order
    // of its alternatives: null, bool, signed, unsigned, float, timestamp, text, sequence, and the
    // mapping as the default. Reordering the variant without changing these cases would mislabel
    // values.
    char buf[64];
    switch (v.v.index()) {
    case 0:
        return "null";
    case 1:
        return v.as<bool>() ? "bool:true" : "bool:false";
    case 2:
        return "int:" + std::to_string(v.as<std::int64_t>());
    case 3:
        return "uint:" + std::to_string(v.as<std::uint64_t>());
    case 4:
        // Seventeen significant digits tell any two different doubles apart, and %g drops trailing
        // zeros: 1.0 gives "float:1", while the integer 1 gives "int:1".
        std::snprintf(buf, sizeof buf, "float:%.17g", v.as<double>());
        return buf;
    case 5: {
        const auto& t = v.as<yaml::Timestamp>();
        // The offset is printed in minutes with its sign, so UTC ends in "+0" and 330 minutes ends
        // in "+330". The longest renderings of ordinary dates fit well within the 64 bytes of buf.
        std::snprintf(buf, sizeof buf, "time:%04d-%02d-%02dT%02d:%02d:%02d.%09u%+d", t.year,
                      t.month, t.day, t.hour, t.minute, t.second, t.nanosecond, t.offsetMinutes);
        return buf;
    }
    case 6:
        return "str:" + v.as<std::string>();
    case 7: {
        std::string s = "seq[";
        for (const Value& item : v.as<yaml::Sequence>()) {
            // "seq[" has four characters, so a longer s means that an item has been added and a
            // comma is due. This works because show returns at least a type name or tag for an
            // item, even for an empty text. The mapping below relies on the same count for "map{".
            s += (s.size() > 4 ? "," : "") + show(item);
        }
        return s + "]";
    }
    default: {
        std::string s = "map{";
        for (const auto& [k, val] : v.as<yaml::Mapping>()) {
            s += (s.size() > 4 ? "," : "") + show(k) + "=" + show(val);
        }
        return s + "}";
    }
    }
}

// Keeps a missing list apart from an empty one: the first gives "absent", the second "[]". A
// trailing empty item shows as a trailing comma, as in "[a,b,]".
std::string showList(const std::optional<std::vector<std::string>>& list) {
    if (!list) {
        return "absent";
    }
    std::string s = "[";
    for (const std::string& item : *list) {
        s += (s.size() > 1 ? "," : "") + item;
    }
    return s + "]";
}

// The whole document in one line, for comparing documents read from different inputs.
std::string show(const Document& d) {
    std::string s = "kind=" + d.Kind + " id=" + d.ID + " pwd=" + d.Annotations.Pwd +
                    " triggers=" + showList(d.Annotations.Triggers) +
                    " blocks=" + showList(d.Annotations.Blocks);
    // The raw part is left out altogether when there is none, so an expected line without " raw="
    // also states that no other top-level keys were kept. Wrapping the mapping in a Value lets the
    // value renderer above do the work.
    if (d.Raw) {
        s += " raw=" + show(Value(*d.Raw));
    }
    return s;
}

// Reads every document of input; the error text ends the list as "error: ...".
std::vector<std::string> readAll(std::string_view input) {
    std::vector<std::string> out;
    DocumentReader reader(input);
    for (;;) {
        Result<std::optional<Document>> doc = reader.read();
        if (!doc) {
            out.push_back("error: " + doc.error().text);
            return out;
        }
        if (!doc.value()) {
            return out;
        }
        out.push_back(show(*doc.value()));
    }
}

// Reads the first document and ignores the rest of the input. On an error or an empty stream it
// records a test failure and returns a blank Document, so the calling test goes on and reports its
// own mismatches as well. The error text is evaluated only if the first expectation fails, since
// gtest skips the streamed part otherwise.
Document readOne(std::string_view input) {
    DocumentReader reader(input);
    Result<std::optional<Document>> doc = reader.read();
    EXPECT_TRUE(doc.ok()) << doc.error().text;
    EXPECT_TRUE(doc.ok() && doc.value()) << "no document in: " << input;
    return doc.ok() && doc.value() ? *doc.value() : Document{};
}

// Passes over good documents until a read fails, so a case can place its error in a later
// document. Reaching the end first counts as a test failure and yields an empty text.
std::string readError(std::string_view input) {
    DocumentReader reader(input);
    for (;;) {
        Result<std::optional<Document>> doc = reader.read();
        if (!doc) {
            return doc.error().text;
        }
        if (!doc.value()) {
            ADD_FAILURE() << "no error in: " << input;
            return {};
        }
    }
}

// The line for a document in which no field is set and nothing is left over, as a null root gives.
const std::string empty = "kind= id= pwd= triggers=absent blocks=absent";

// --- Stream boundaries ------------------------------------------------------------------

struct StreamCase {
    const char* name;
    const char* input;
    // What readAll must return, in order; an entry starting with "error: " can only be the last.
    std::vector<std::string> documents;
};

// gtest finds this overload by argument type and uses it to name the parameter in its messages, in
// place of a dump of the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class Streams : public ::testing::TestWithParam<StreamCase> {};

// Comparing whole vectors checks the number and order of documents as well as their content.
TEST_P(Streams, ReadDocumentByDocument) {
    EXPECT_EQ(readAll(GetParam().input), GetParam().documents);
}

// An input of nothing but comments and blank lines has no documents, but a separator opens one
// even when nothing follows it: "---\n---\n" gives two blank documents, and a lone comment between
// two separators gives one. In the error case the documents before the bad one are still returned,
// and the line number counts from the start of the stream, not of the document.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Streams,
    ::testing::Values(
        StreamCase{"EmptyInput", "", {}},
        StreamCase{"OnlyCommentsAndBlankLines", "\n# one\n\n   # two\n\n", {}},
        StreamCase{"TwoSeparatorLines", "---\n---\n", {empty, empty}},
        StreamCase{"DocumentThenSeparator",
                   "kind: a\n---\n",
                   {"kind=a id= pwd= triggers=absent blocks=absent", empty}},
        StreamCase{"NullRoots", "--- ~\n--- null\n...\n--- !!null x\n", {empty, empty, empty}},
        StreamCase{"ThreeDocuments",
                   "kind: a\nid: 1\n---\nkind: b\n...\n---\nid: c\nx: 2\n",
                   {"kind=a id=1 pwd= triggers=absent blocks=absent",
                    "kind=b id= pwd= triggers=absent blocks=absent",
                    "kind= id=c pwd= triggers=absent blocks=absent raw=map{str:x=int:2}"}},
        StreamCase{"CommentOnlyDocumentBetween",
                   "kind: a\n---\n# nothing\n---\nkind: b\n",
                   {"kind=a id= pwd= triggers=absent blocks=absent", empty,
                    "kind=b id= pwd= triggers=absent blocks=absent"}},
        StreamCase{"ErrorAfterGoodDocuments",
                   "kind: a\n---\n- x\n---\nkind: c\n",
                   {"kind=a id= pwd= triggers=absent blocks=absent",
                    "error: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into "
                    "Document"}},
        StreamCase{"CrlfAndUtf8ByteOrderMark",
                   "\xEF\xBB\xBFkind: a\r\nid: b\r\nt: |\r\n  x\r\n  y\r\n",
                   {"kind=a id=b pwd= triggers=absent blocks=absent raw=map{str:t=str:x\ny\n}"}}),
    testing::CaseName{});

// Reading past the end is allowed: further calls keep succeeding with no document rather than
// failing or starting again.
TEST(DocumentReader, EndOfStreamRepeats) {
    DocumentReader reader("kind: a\n");
    ASSERT_TRUE(reader.read().value().has_value());
    for (int i = 0; i < 3; ++i) {
        Result<std::optional<Document>> doc = reader.read();
        ASSERT_TRUE(doc.ok());
        EXPECT_FALSE(doc.value().has_value());
    }
}

TEST(DocumentReader, ReadsUtf16WithByteOrderMark) {
    // The length is given explicitly here, and the text appended below contains zero bytes, which
    // std::string carries like any other byte.
    std::string le("\xFF\xFE", 2);
    std::string be("\xFE\xFF", 2);
    const std::u16string text = u"kind: \u00e9t\u00e9\nid: x\n";
    // Writes each 16-bit unit low byte first for one string and high byte first for the other:
    // U+00E9 becomes E9 00 and 00 E9. The characters used all fit in one unit, so no surrogate
    // pairs arise. Both must come back as the UTF-8 bytes C3 A9.
    for (char16_t u : text) {
        le += static_cast<char>(u & 0xff);
        le += static_cast<char>(u >> 8);
        be += static_cast<char>(u >> 8);
        be += static_cast<char>(u & 0xff);
    }
    for (const std::string& input : {le, be}) {
        Document d = readOne(input);
        EXPECT_EQ(d.Kind, "\xC3\xA9t\xC3\xA9");
        EXPECT_EQ(d.ID, "x");
    }
}

// A read takes one document: what follows it, even broken, is not looked at yet.
TEST(DocumentReader, FirstDocumentReadsWhateverFollows) {
    DocumentReader reader("kind: begin\nid: p\n---\nkind: [broken\n");
    Result<std::optional<Document>> first = reader.read();
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first.value()->Kind, "begin");
    // The unclosed bracket shows up only now, on the second call to the same reader. Only the
    // start of the text is compared, so the test does not depend on the exact wording or line.
    Result<std::optional<Document>> second = reader.read();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().text.starts_with("yaml: line ")) << second.error().text;
}

TEST(DocumentReader, SyntaxErrorTexts) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"kind: a\n  id: b\n", "yaml: line 2: mapping values are not allowed in this context"},
        {"kind: a\n...\nkind: b\n", "yaml: line 2: did not find expected <document start>"},
        {"kind: a\nid: b\n- c\n", "yaml: line 2: did not find expected key"},
        {"kind: @a\n", "yaml: found character that cannot start any token"},
        {"kind: a\n---\nkind: [b\n", "yaml: line 2: did not find expected ',' or ']'"},
        {"kind: a\nannotations:\n\tpwd: /x\n",
         "yaml: line 3: found character that cannot start any token"},
        {"kind: a\nid: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
        {"x: &loop [1, *loop]\n", "yaml: anchor 'loop' value contains itself"},
        {"x: &m {a: [*m]}\n", "yaml: anchor 'm' value contains itself"},
        {"kind: caf\xC3", "yaml: incomplete UTF-8 octet sequence"},
        {"kind: caf\xC3\n", "yaml: invalid trailing UTF-8 octet"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readError(c.input), c.error) << c.input;
    }
}

// --- Fields -----------------------------------------------------------------------------

struct FieldCase {
    const char* name;
    const char* input;
    // The line that show gives for the first document of the input.
    std::string document;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, FillTheDocument) {
    EXPECT_EQ(show(readOne(GetParam().input)), GetParam().document);
}

// The three text fields take the characters of a scalar, not its resolved value, so 007 and 0x1F
// keep their digits. A plain null word leaves the field empty, while quotes or a !!str tag turn
// the same word into text. The block scalars differ in their endings: "|" keeps its line breaks
// including the last, and ">-" folds lines with a space and drops the last.
INSTANTIATE_TEST_SUITE_P(
    TextFieldsTakeAnyScalarAsWritten, Fields,
    ::testing::Values(
        FieldCase{"Numbers", "kind: 007\nid: 1.50\nannotations: {pwd: 0x1F}\n",
                  "kind=007 id=1.50 pwd=0x1F triggers=absent blocks=absent"},
        FieldCase{"BooleanDateInfinity", "kind: true\nid: 2001-12-14\nannotations: {pwd: .inf}\n",
                  "kind=true id=2001-12-14 pwd=.inf triggers=absent blocks=absent"},
        FieldCase{"NullWordsLeaveThemEmpty", "kind: ~\nid: NULL\nannotations:\n  pwd:\n", empty},
        FieldCase{"QuotedNullWordsAreTexts", "kind: 'null'\nid: \"~\"\nannotations: {pwd: ''}\n",
                  "kind=null id=~ pwd= triggers=absent blocks=absent"},
        FieldCase{"TaggedTexts", "kind: !!str ~\nid: !local one\n",
                  "kind=~ id=one pwd= triggers=absent blocks=absent"},
        FieldCase{"BlockScalars", "kind: |\n  two\n  lines\nid: >-\n  folded\n  text\n",
                  "kind=two\nlines\n id=folded text pwd= triggers=absent blocks=absent"}),
    testing::CaseName{});

// A list that is missing or null is absent, while [] is present and empty. Within a list null
// items vanish but empty texts stay: [a, ~, b, null, ''] leaves a, b and an empty text. Unknown
// keys under annotations are dropped, case included (Pwd is not pwd), whereas unknown keys at the
// top level are kept in raw.
INSTANTIATE_TEST_SUITE_P(
    Lists, Fields,
    ::testing::Values(
        FieldCase{"MissingIsAbsent", "annotations: {pwd: /p}\n",
                  "kind= id= pwd=/p triggers=absent blocks=absent"},
        FieldCase{"NullIsAbsent", "annotations:\n  triggers:\n  blocks: ~\n", empty},
        FieldCase{"EmptyFlowIsPresent", "annotations: {triggers: [], blocks: []}\n",
                  "kind= id= pwd= triggers=[] blocks=[]"},
        FieldCase{"NullItemsDropped", "annotations:\n  blocks: [a, ~, b, null, '']\n",
                  "kind= id= pwd= triggers=absent blocks=[a,b,]"},
        FieldCase{"BlockItemsAnyScalar",
                  "annotations:\n  triggers:\n    - 007\n    -\n    - true\n    - \"x y\"\n",
                  "kind= id= pwd= triggers=[007,true,x y] blocks=absent"},
        FieldCase{"AnnotationsNull", "kind: a\nannotations: ~\n",
                  "kind=a id= pwd= triggers=absent blocks=absent"},
        FieldCase{"OtherAnnotationKeysDropped",
                  "annotations:\n  owner: {deep: [1]}\n  Pwd: x\n  pwd: /p\n",
                  "kind= id= pwd=/p triggers=absent blocks=absent"}),
    testing::CaseName{});

// Top-level keys that match no field land in raw with typed values. A plain 0644 is read as octal,
// 6*64 + 4*8 + 4 = 420, while quoted it stays text, and yes is a text, not a boolean. Keys are
// treated differently by level: at the top they are kept as texts, so 0x10 stays "0x10" and ~
// becomes the empty text, but inside a nested mapping 1 is an integer and ~ is null.
INSTANTIATE_TEST_SUITE_P(
    InlineRest, Fields,
    ::testing::Values(
        FieldCase{"TypedPlainScalars",
                  "mode: 0644\nq: \"0644\"\nb: True\ny: yes\nf: 1.0\nn:\nd: 2001-12-14\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:mode=int:420,"
                  "str:q=str:0644,str:b=bool:true,str:y=str:yes,str:f=float:1,str:n=null,"
                  "str:d=time:2001-12-14T00:00:00.000000000+0}"},
        FieldCase{"BlockScalarsAreText", "a: |\n  123\nb: >\n  true\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:a=str:123\n,"
                  "str:b=str:true\n}"},
        FieldCase{"TagsDecideTheType",
                  "s: !!str 42\ni: !!int '42'\nf: !!float 3\nb: !!bool 'true'\n"
                  "l: !local 42\nx: ! 42\nm: !!map {a: 1}\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:s=str:42,"
                  "str:i=int:42,str:f=float:3,str:b=bool:true,str:l=str:42,str:x=str:42,"
                  "str:m=map{str:a=int:1}}"},
        FieldCase{"TopLevelKeysAreTexts", "1: a\ntrue: b\n~: c\n0x10: d\n1.0: e\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:1=str:a,"
                  "str:true=str:b,str:=str:c,str:0x10=str:d,str:1.0=str:e}"},
        FieldCase{"NestedKeysAreTyped", "m: {1: a, true: b, ~: c, x: d, 1.5: e}\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:m=map{int:1=str:a,"
                  "bool:true=str:b,null=str:c,str:x=str:d,float:1.5=str:e}}"},
        FieldCase{"CaseMatters", "Kind: a\nID: b\nhash: c\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:Kind=str:a,"
                  "str:ID=str:b,str:hash=str:c}"}),
    testing::CaseName{});

// An alias stands for the node as written, not for its resolved value: 0644 under an anchor is the
// integer 420 in raw, yet the same anchor used for kind, pwd or a block item gives the text 0644.
// An alias refers to the latest definition before it, so b gets one and d gets two.
INSTANTIATE_TEST_SUITE_P(
    Anchors, Fields,
    ::testing::Values(
        FieldCase{"ExpandedWhereTheyStand",
                  "kind: &k web\nid: *k\nbase: &b {port: 80, hosts: [a, b]}\ncopy: *b\n",
                  "kind=web id=web pwd= triggers=absent blocks=absent raw=map{str:base=map{"
                  "str:port=int:80,str:hosts=seq[str:a,str:b]},str:copy=map{str:port=int:80,"
                  "str:hosts=seq[str:a,str:b]}}"},
        FieldCase{"RedefinedAnchorReplaces", "a: &x one\nb: *x\nc: &x two\nd: *x\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:a=str:one,"
                  "str:b=str:one,str:c=str:two,str:d=str:two}"},
        FieldCase{"AliasIntoFieldsKeepsTextAsWritten",
                  "x: &n 0644\nkind: *n\nannotations: &ann {pwd: *n, blocks: [*n]}\n",
                  "kind=0644 id= pwd=0644 triggers=absent blocks=[0644] raw=map{"
                  "str:x=int:420}"},
        FieldCase{"AliasAsKey", "k: &key name\nm: {*key : v}\n",
                  "kind= id= pwd= triggers=absent blocks=absent raw=map{str:k=str:name,"
                  "str:m=map{str:name=str:v}}"}),
    testing::CaseName{});

// YAML itself limits an anchor to its own document; this reader carries anchors on through the
// stream. The second document still sees who as alice, and the fourth sees bob because the third
// defined the anchor again, while common survives from the first.
TEST(DocumentReader, AnchorsStayDefinedForLaterDocuments) {
    std::vector<std::string> docs = readAll("kind: a\nshared: &common {retries: 3}\n"
                                            "name: &who alice\n"
                                            "---\nkind: b\nsettings: *common\n"
                                            "annotations: {pwd: *who}\n"
                                            "---\nname: &who bob\n"
                                            "---\nkind: *who\nlist: [*who, *common]\n");
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[1], "kind=b id= pwd=alice triggers=absent blocks=absent "
                       "raw=map{str:settings=map{str:retries=int:3}}");
    EXPECT_EQ(docs[3], "kind=bob id= pwd= triggers=absent blocks=absent "
                       "raw=map{str:list=seq[str:bob,map{str:retries=int:3}]}");
}

// What a later document can reach is kept whole: a value holding anchors of its own, and
// through an alias inside it a value whose anchor its document then defined again.
TEST(DocumentReader, AnchoredValuesReachLaterDocuments) {
    // The inner alias of y is settled when y is defined, so y stays [one, {k: 2}] even after x
    // becomes two at the end of the first document. In the second document *x on its own therefore
    // gives two, while *y still contains one. The third document repeats this through w, which was
    // built from aliases alone.
    std::vector<std::string> docs = readAll("a: &x one\nb: &y [*x, &z {k: 2}]\nc: &x two\n"
                                            "---\np: *y\nq: *x\nr: &w [*z, *x]\n"
                                            "---\ns: *w\nt: *z\nu: *y\n");
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[1], "kind= id= pwd= triggers=absent blocks=absent raw=map{"
                       "str:p=seq[str:one,map{str:k=int:2}],str:q=str:two,"
                       "str:r=seq[map{str:k=int:2},str:two]}");
    EXPECT_EQ(docs[2], "kind= id= pwd= triggers=absent blocks=absent raw=map{"
                       "str:s=seq[map{str:k=int:2},str:two],str:t=map{str:k=int:2},"
                       "str:u=seq[str:one,map{str:k=int:2}]}");
}

// Each reader has its own anchors.
TEST(DocumentReader, AnchorsBelongToOneReader) {
    // readAll and readError create a reader each, so the second call starts with no anchors
    // although the first has just defined x.
    ASSERT_EQ(readAll("a: &x 1\n").size(), 1u);
    EXPECT_EQ(readError("b: *x\n"), "yaml: unknown anchor 'x' referenced");
}

TEST(DocumentReader, TagThatDoesNotFitItsValueFails) {
    // An explicit tag forces a type, and a text that cannot be read as that type is an error
    // rather than a fallback to text. "yes" fails as !!bool just as a plain yes is not taken for a
    // boolean, and the timestamp has a month 13.
    for (const char* input : {"x: !!int abc\n", "x: !!bool yes\n", "x: !!null 0\n",
                              "x: !!float text\n", "x: !!timestamp 2001-13-01\n"}) {
        EXPECT_TRUE(readError(input).starts_with("yaml: line 1: cannot decode ")) << input;
    }
}

// Aliases that multiply into billions of nodes are refused instead of exhausting memory.
TEST(DocumentReader, RefusesRunawayAliasing) {
    // Level 0 holds ten scalars and each of the nine levels after it holds ten aliases of the one
    // before, so a9 would expand to 10^10 scalars from an input of a few hundred bytes.
    std::string input = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        input += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) {
            input += (j ? ", " : "") + prev;
        }
        input += "]\n";
    }
    EXPECT_EQ(readError(input), "yaml: document contains excessive aliasing");
}

// A flow sequence of n copies of item.
std::string flowList(int n, const std::string& item) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        list += (i ? ", " : "") + item;
    }
    return list + "]";
}

// A flow mapping of n copies of entry.
std::string flowMapping(int n, const std::string& entry) {
    std::string list = flowList(n, entry);
    return "{" + list.substr(1, list.size() - 2) + "}";
}

// Expansion is counted in bytes, wherever it lands: a large text aliased a few hundred times
// is refused although it is only a few hundred nodes, and so are problems repeated at every
// alias of a value. The bound is of the order of ten times the input plus a few megabytes.
TEST(DocumentReader, RefusesExpansionFarBeyondTheInput) {
    const std::string text(100'000, 'x');
    // The directive makes !e! short for a prefix of just over 100,000 bytes, so the few characters
    // of "!e!t" stand for a tag of that length.
    const std::string longTag = "%TAG !e! tag:example.com,2000:" + text + "\n---\n";
    struct Case {
        const char* name;
        std::string input;
    };
    // With a text of 100,000 bytes, 200 aliases come to 20 MB from about 100 KB of input. Through
    // two levels, 20 aliases of a list of 20 come to 400 copies, or 40 MB, though no list is long.
    // As a mapping key, 100 copies come to 10 MB. The space in "*k : 1" keeps the colon from being
    // read as part of the alias name.
    const Case cases[] = {
        {"TextIntoTheInlineRest", "t: &t " + text + "\nl: " + flowList(200, "*t") + "\n"},
        {"TextIntoAList",
         "t: &t " + text + "\nannotations: {blocks: " + flowList(200, "*t") + "}\n"},
        {"AliasesOfAliases",
         "t: &t " + text + "\nu: &u " + flowList(20, "*t") + "\nl: " + flowList(20, "*u") + "\n"},
        {"CollectionKeys", "k: &k [" + text + "]\nm: " + flowMapping(100, "*k : 1") + "\n"},
        {"ProblemsRepeated", longTag + "annotations: &a {triggers: !e!t v}\n" +
                                 [] {
                                     // Each repeated line aliases the same annotations, whose
                                     // triggers value is a scalar where a list belongs. A problem
                                     // text quotes the tag, so a hundred of them would hold about
                                     // 10 MB of text although no value is kept.
                                     std::string again;
                                     for (int i = 0; i < 100; ++i) {
                                         again += "annotations: *a\n";
                                     }
                                     return again;
                                 }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readError(c.input), "yaml: document contains excessive aliasing") << c.name;
    }
    // Within the bound, aliases expand as always.
    Document fine = readOne("t: &t " + text + "\nl: " + flowList(10, "*t") + "\n");
    // Ten aliases add about 1 MB, which is inside the bound. The assertion also guards the
    // indexing that follows: t is the first entry and l the second, in input order.
    ASSERT_TRUE(fine.Raw && fine.Raw->size() == 2);
    const Value& list = (*fine.Raw)[1].second;
    ASSERT_TRUE(list.is<yaml::Sequence>());
    EXPECT_EQ(list.as<yaml::Sequence>().size(), 10u);
    EXPECT_EQ(list.as<yaml::Sequence>()[9].as<std::string>(), text);
}

// A tag directive makes every short tag long; distinct tags are held once each, and their
// bytes count against the same bound.
TEST(DocumentReader, RefusesTagExpansionFarBeyondTheInput) {
    std::string input =
        "%TAG !e! tag:example.com,2000:" + std::string(100'000, 'x') + "\n---\nl: [";
    // The number added to each tag makes all hundred distinct, about 10 MB of tag text in total,
    // and the error differs from the one for aliases. The loop further down repeats one tag a
    // thousand times, which would be 100 MB if each use were counted, and must be accepted.
    for (int i = 0; i < 100; ++i) {
        input += (i ? ", !e!t" : "!e!t") + std::to_string(i) + " v";
    }
    EXPECT_EQ(readError(input + "]\n"), "yaml: document contains excessive tag expansion");
    // The same tag however often costs its bytes once.
    std::string same = "%TAG !e! tag:example.com,2000:" + std::string(100'000, 'x') + "\n---\nl: [";
    for (int i = 0; i < 1000; ++i) {
        same += (i ? ", !e!t v" : "!e!t v");
    }
    EXPECT_EQ(readAll(same + "]\n").size(), 1u);
}

// An anchored value is held once, however many anchors it is nested in: anchors do not copy.
TEST(DocumentReader, NestedAnchorsHoldTheirValueOnce) {
    // The text is 256 KiB and sits inside 200 nested sequences, each with its own anchor. One copy
    // per anchor would take about 50 MiB, while the limit checked at the end is eight times the
    // text, 2 MiB. The second document aliases the outermost anchor, so expanding it is measured
    // too.
    const std::string text(256 * 1024, 'x');
    std::string input = "x: ";
    for (int i = 0; i < 200; ++i) {
        input += "&a" + std::to_string(i) + " [";
    }
    input += text + std::string(200, ']') + "\n---\ny: *a0\n";
    // Taken after the input is built, so the input itself does not count. Setting the peak back to
    // the live count discards what earlier tests reached, and since the peak can only rise from
    // there, the subtraction below cannot wrap around.
    std::size_t before = heapLive;
    heapPeak = before;
    {
        DocumentReader reader(input);
        for (int i = 0; i < 2; ++i) {
            Result<std::optional<Document>> doc = reader.read();
            ASSERT_TRUE(doc.ok() && doc.value()) << (doc.ok() ? "no document" : doc.error().text);
        }
    }
    EXPECT_LT(heapPeak - before, 8 * text.size());
}

TEST(DocumentReader, RefusesRunawayNesting) {
    // The brackets are balanced, so the depth is the only thing wrong with this input. The limit
    // of 1000 appears in the last text below; 500 levels stay under it.
    std::string input = "x: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    std::string deep = readError(input);
    EXPECT_TRUE(deep.starts_with("yaml: line 1: exceeded max depth")) << deep;
    std::string fine = "x: " + std::string(500, '[') + std::string(500, ']') + "\n";
    EXPECT_EQ(readAll(fine).size(), 1u);
    // Each anchored value is shallow enough; the alias inside the second nests it too deep.
    std::string nested = "a: &a " + std::string(600, '[') + "x" + std::string(600, ']') +
                         "\nb: &b " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
    // 600 levels in a and 600 around the alias in b make 1200 once the alias is expanded. Depth
    // therefore has to be counted through aliases, not just in the text as it stands. The line
    // number is left open and only the two ends of the message are checked.
    std::string error = readError(nested);
    EXPECT_TRUE(error.starts_with("yaml: line ") && error.ends_with(": exceeded max depth of 1000"))
        << error;
}

// --- Unmarshal errors -------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    const char* input;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class UnmarshalErrors : public ::testing::TestWithParam<ErrorCase> {};

// One failed read reports all the problems of its document in a single text, a line for each, so
// the comparison covers their number and order.
TEST_P(UnmarshalErrors, CollectEveryProblemInDocumentOrder) {
    EXPECT_EQ(readError(GetParam().input), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    WrongShapes, UnmarshalErrors,
    ::testing::Values(
        ErrorCase{"RootScalarsAndSequence", "42\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `42` into Document"},
        ErrorCase{"RootQuotedEmpty", "# c\n''\n",
                  "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `` into Document"},
        ErrorCase{"RootTaggedScalar", "--- !!str null\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `null` into "
                  "Document"},
        ErrorCase{"RootSequence", "\n- a\n",
                  "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into Document"},
        ErrorCase{"EveryKindOfPlace",
                  "kind: [a]\nid:\n  k: v\nannotations:\n  pwd: {p: 1}\n  triggers: 1.5\n"
                  "  blocks:\n    - ok\n    - [x]\n    - {k: v}\nrest: fine\n",
                  "yaml: unmarshal errors:\n"
                  "  line 1: cannot unmarshal !!seq into string\n"
                  "  line 3: cannot unmarshal !!map into string\n"
                  "  line 5: cannot unmarshal !!map into string\n"
                  "  line 6: cannot unmarshal !!float `1.5` into []string\n"
                  "  line 9: cannot unmarshal !!seq into string\n"
                  "  line 10: cannot unmarshal !!map into string"},
        ErrorCase{"AnnotationsScalars", "annotations: 2001-01-01\n---\nannotations: yes\n",
                  "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-01-01` "
                  "into Annotations"},
        ErrorCase{"ScalarTagsAsWritten",
                  "kind: a\nannotations:\n  triggers: !local web-\n  blocks: \"x y\"\n",
                  "yaml: unmarshal errors:\n"
                  "  line 3: cannot unmarshal !local `web-` into []string\n"
                  "  line 4: cannot unmarshal !!str `x y` into []string"},
        ErrorCase{"MappingForList", "annotations:\n  triggers: {a: b}\n",
                  "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []string"},
        ErrorCase{"AliasedValueAtTheAlias", "x: &s [1]\nkind: a\nid: *s\n",
                  "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"}),
    testing::CaseName{});

// The repeated key is reported on its own line and points back to the first occurrence, even from
// the third one on. Top-level keys are compared as texts, so 1 and '1' clash there, as do ~ and
// ''. A collection used as a key is shown in block form, [a] as "- a", and an aliased key counts
// at the line of the alias.
INSTANTIATE_TEST_SUITE_P(
    DuplicateKeys, UnmarshalErrors,
    ::testing::Values(
        ErrorCase{"TopLevel", "kind: a\nid: b\nid: c\n",
                  "yaml: unmarshal errors:\n  line 3: mapping key \"id\" already defined at "
                  "line 2"},
        ErrorCase{"TwoMappingsWithoutSeparator", "kind: a\nid: one\nx: 1\nkind: b\nid: two\n",
                  "yaml: unmarshal errors:\n"
                  "  line 4: mapping key \"kind\" already defined at line 1\n"
                  "  line 5: mapping key \"id\" already defined at line 2"},
        ErrorCase{"TopLevelQuotedAndPlainAndNumber", "\"x\": 1\nx: 2\n1: a\n'1': b\n",
                  "yaml: unmarshal errors:\n"
                  "  line 2: mapping key \"x\" already defined at line 1\n"
                  "  line 4: mapping key \"1\" already defined at line 3"},
        ErrorCase{"TopLevelNullKeyIsTheEmptyText", "~: a\n'': b\n",
                  "yaml: unmarshal errors:\n  line 2: mapping key \"\" already defined at "
                  "line 1"},
        ErrorCase{"InAnnotations", "annotations:\n  pwd: /a\n  other: 1\n  pwd: /b\n",
                  "yaml: unmarshal errors:\n  line 4: mapping key \"pwd\" already defined at "
                  "line 2"},
        ErrorCase{"MixedWithWrongShapesInOrder", "kind: [a]\nkind: b\nannotations: 5\n",
                  "yaml: unmarshal errors:\n"
                  "  line 1: cannot unmarshal !!seq into string\n"
                  "  line 2: mapping key \"kind\" already defined at line 1\n"
                  "  line 3: cannot unmarshal !!int `5` into Annotations"},
        ErrorCase{"ThirdOccurrenceNamesTheFirst", "m:\n  k: 1\n  k: 2\n  k: 3\n",
                  "yaml: unmarshal errors:\n"
                  "  line 3: mapping key \"k\" already defined at line 2\n"
                  "  line 4: mapping key \"k\" already defined at line 2"},
        ErrorCase{"CollectionKeys", "x: {? [a] : 1, ? [a] : 2}\n",
                  "yaml: unmarshal errors:\n  line 1: mapping key \"- a\" already defined at "
                  "line 1"},
        ErrorCase{"CollectionKeyThroughAlias", "k: &k [a]\nm: {*k : 1, ? [a] : 2}\n",
                  "yaml: unmarshal errors:\n  line 2: mapping key \"- a\" already defined at "
                  "line 2"},
        ErrorCase{"SpecialCharactersEscaped", "m:\n  \"a\\tb\\\"\": 1\n  \"a\\tb\\\"\": 2\n",
                  "yaml: unmarshal errors:\n  line 3: mapping key \"a\\tb\\\"\" already defined "
                  "at line 2"}),
    testing::CaseName{});

// Nested keys are the same key when they would be written alike.
struct SameKeyCase {
    const char* first;
    const char* second;
    const char* duplicate; // the key as the error shows it; nullptr for two different keys
};

void PrintTo(const SameKeyCase& c, std::ostream* os) {
    *os << c.first << " / " << c.second;
}

class NestedKeys : public ::testing::TestWithParam<SameKeyCase> {};

TEST_P(NestedKeys, AreTheSameWhenWrittenAlike) {
    const SameKeyCase& c = GetParam();
    std::string input = std::string("m:\n  ") + c.first + ": a\n  " + c.second + ": b\n";
    if (c.duplicate) {
        EXPECT_EQ(readError(input), std::string("yaml: unmarshal errors:\n  line 3: mapping key ") +
                                        "\"" + c.duplicate + "\" already defined at line 2");
    } else {
        std::vector<std::string> docs = readAll(input);
        // An error would also make a list of one entry, so the size alone does not prove success;
        // the search for "error" below does.
        ASSERT_EQ(docs.size(), 1u);
        EXPECT_EQ(docs[0].find("error"), std::string::npos) << docs[0];
    }
}

// For scalars the error shows the second spelling without quotes, so 1 followed by 0x1 is reported
// as 0x1; for collections it shows the written form, with its line breaks escaped. Being written
// alike is not the same as being equal in number: 1 and 1e0 clash, but 1000000 and 1e6 do not. The
// type counts too, so the text '- a' differs from the list [a], and '1' from 1. No name generator
// is passed, as the spellings would not be valid test names.
INSTANTIATE_TEST_SUITE_P(
    Table, NestedKeys,
    ::testing::Values(SameKeyCase{"1", "1.0", "1.0"}, SameKeyCase{"1", "01", "01"},
                      SameKeyCase{"1", "0x1", "0x1"}, SameKeyCase{"1", "1e0", "1e0"},
                      SameKeyCase{"true", "True", "True"}, SameKeyCase{"~", "null", "null"},
                      SameKeyCase{"2001-12-14", "2001-12-14T00:00:00Z", "2001-12-14T00:00:00Z"},
                      SameKeyCase{"x", "'x'", "x"}, SameKeyCase{"'1'", "\"1\"", "1"},
                      SameKeyCase{"1", "'1'", nullptr}, SameKeyCase{"1", "2", nullptr},
                      SameKeyCase{"true", "'true'", nullptr}, SameKeyCase{"~", "''", nullptr},
                      SameKeyCase{"1", "1.5", nullptr}, SameKeyCase{"yes", "Yes", nullptr},
                      SameKeyCase{"1000000", "1e6", nullptr},
                      // Collections as keys, compared as written: key order and number
                      // notation do not tell them apart.
                      SameKeyCase{"[a, [b]]", "[a, [b]]", "- a\\n- - b"},
                      SameKeyCase{"{a: 1, b: 2}", "{b: 2, a: 1}", "a: 1\\nb: 2"},
                      SameKeyCase{"[1.0, 0x10]", "[1, 16]", "- 1\\n- 16"},
                      SameKeyCase{"[]", "[]", "[]"}, SameKeyCase{"[a]", "[b]", nullptr},
                      SameKeyCase{"[a]", "'- a'", nullptr}, SameKeyCase{"[]", "{}", nullptr},
                      SameKeyCase{"[1]", "['1']", nullptr}));

// Like show, but values other than texts as they are written: a float -50.0 is written -50 and
// reads back as the integer -50, which is the same content.
std::string asWritten(const Value& v) {
    if (v.is<yaml::Sequence>()) {
        std::string s = "seq[";
        for (const Value& item : v.as<yaml::Sequence>()) {
            s += asWritten(item) + ",";
        }
        return s + "]";
    }
    if (v.is<yaml::Mapping>()) {
        std::string s = "map{";
        for (const auto& [key, val] : v.as<yaml::Mapping>()) {
            s += asWritten(key) + "=" + asWritten(val) + ",";
        }
        return s + "}";
    }
    return v.is<std::string>() ? "str:" + v.as<std::string>() : "val:" + yaml::writtenScalar(v);
}

// The value with the entries of every mapping ordered by their written keys, so that values
// that differ only in key order render alike.
Value sortedKeys(Value v) {
    if (v.is<yaml::Sequence>()) {
        for (Value& item : v.as<yaml::Sequence>()) {
            item = sortedKeys(std::move(item));
        }
    } else if (v.is<yaml::Mapping>()) {
        auto& map = v.as<yaml::Mapping>();
        for (auto& [key, val] : map) {
            val = sortedKeys(std::move(val));
        }
        // The prefix in asWritten also separates keys such as 1 and "1", so keys that differ as
        // written get one definite order.
        std::sort(map.begin(), map.end(), [](const auto& a, const auto& b) {
            return asWritten(a.first) < asWritten(b.first);
        });
    }
    return v;
}

// --- What the writer writes reads back unchanged ----------------------------------------

TEST(DocumentReader, NormalisedFormReadsBackAsTheSameDocument) {
    // The values are picked to go wrong if written carelessly: texts that look like a number, a
    // mapping, a list item or a boolean, texts with spaces at their ends, and an empty item.
    // Blocks is present but empty, which must not come back as absent.
    Document d;
    d.Kind = "007";
    d.ID = "a: b";
    d.Annotations.Pwd = " lead and trail ";
    d.Annotations.Triggers = std::vector<std::string>{"true", "- x", "1:30", ""};
    d.Annotations.Blocks = std::vector<std::string>{};
    yaml::Mapping nested;
    // The integer 1 here and the text "1" two lines below are both keys of the same mapping, so
    // the writer has to keep them apart for the reader not to report a duplicate.
    nested.emplace_back(Value(std::int64_t{1}), Value(std::string("one")));
    nested.emplace_back(Value(true), Value(yaml::Null{}));
    nested.emplace_back(Value(std::string("1")), Value(-0.0));
    nested.emplace_back(Value(std::string("multi\nline\n")), Value(std::string("\n lead")));
    yaml::Mapping raw;
    // This is 2^64 - 1, which does not fit a signed 64-bit integer and so must come back through
    // the unsigned alternative.
    raw.emplace_back(Value(std::string("big")), Value(std::uint64_t{18446744073709551615u}));
    raw.emplace_back(Value(std::string("float")), Value(1e21));
    raw.emplace_back(Value(std::string("tab")), Value(std::string("a\tb")));
    raw.emplace_back(Value(std::string("ls")), Value(std::string("x\u2028y")));
    raw.emplace_back(Value(std::string("keep")), Value(std::string("end\n\n")));
    raw.emplace_back(Value(std::string("when")),
                     Value(yaml::Timestamp{2001, 12, 14, 21, 59, 43, 100'000'000, 330}));
    raw.emplace_back(Value(std::string("m")), Value(std::move(nested)));
    raw.emplace_back(Value(std::string("s")),
                     Value(yaml::Sequence{Value(std::string("yes")), Value(yaml::Sequence{}),
                                          Value(yaml::Mapping{})}));
    d.Raw = std::move(raw);

    std::string written = normalisedForm(d);
    SCOPED_TRACE(written);
    Document back = readOne(written);
    // Writing the document that was read must give the first text again. That shows the written
    // form is stable, and the comparisons below show that it also kept the content.
    std::string rewritten = normalisedForm(back);
    EXPECT_EQ(rewritten, written);
    EXPECT_EQ(back.Kind, d.Kind);
    EXPECT_EQ(back.ID, d.ID);
    EXPECT_EQ(back.Annotations.Pwd, d.Annotations.Pwd);
    EXPECT_EQ(showList(back.Annotations.Triggers), showList(d.Annotations.Triggers));
    EXPECT_EQ(showList(back.Annotations.Blocks), showList(d.Annotations.Blocks));
    ASSERT_TRUE(back.Raw);
    // Key order is taken out of the comparison, but show is used rather than asWritten, so types
    // must match as well: 1e21 has to come back as "float:1e+21" and -0.0 as "float:-0".
    EXPECT_EQ(show(sortedKeys(Value(*back.Raw))), show(sortedKeys(Value(*d.Raw))));
}

// Documents made of awkward pieces (indicators, line breaks, quotes, words that read as other
// types, characters that need escapes) are written and read back: the reader must give back the
// same document, so the written form is a fixed point. The seed is fixed, so a failure repeats.
class RandomDocuments {
public:
    Document next() {
        Document d;
        d.Kind = text();
        d.ID = text();
        d.Annotations.Pwd = text();
        // Half of the documents get a trigger list, of zero to two items; Blocks stays absent in
        // all of them.
        if (rng_() & 1) {
            d.Annotations.Triggers.emplace();
            for (int n = static_cast<int>(rng_() % 3); n > 0; --n) {
                d.Annotations.Triggers->push_back(text());
            }
        }
        yaml::Mapping raw;
        for (int n = static_cast<int>(rng_() % 5); n > 0; --n) {
            std::string key = text();
            // These three names would be read into the fields rather than into the raw part, and a
            // repeated key would be an error, so both are skipped. A document can therefore have
            // fewer raw entries than n.
            bool taken = key == "kind" || key == "id" || key == "annotations";
            for (const auto& entry : raw) {
                taken = taken || entry.first.as<std::string>() == key;
            }
            if (!taken) {
                raw.emplace_back(Value(key), value(0));
            }
        }
        // A document without other keys is read back with no raw part, so an empty mapping is not
        // stored; the test compares whether the part is present.
        if (!raw.empty()) {
            d.Raw = std::move(raw);
        }
        return d;
    }

private:
    std::mt19937_64 rng_{20240601};

    std::string text() {
        static const char* const pieces[] = {"a",
                                             "Z",
                                             "0",
                                             "9",
                                             " ",
                                             "\t",
                                             "\n",
                                             ":",
                                             "#",
                                             "-",
                                             "?",
                                             "&",
                                             "*",
                                             "!",
                                             "|",
                                             ">",
                                             "'",
                                             "\"",
                                             "%",
                                             "@",
                                             "`",
                                             "{",
                                             "]",
                                             ",",
                                             ".",
                                             "~",
                                             "_",
                                             "+",
                                             "e",
                                             "\\",
                                             "\r",
                                             "\x01",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE6\x97\xA5",
                                             "\xC2\x85",
                                             "\xE2\x80\xA8",
                                             "\xEF\xBB\xBF",
                                             "\xF0\x9F\x98\x80",
                                             "null",
                                             "true",
                                             "yes",
                                             "0x1F",
                                             "1.5",
                                             "0644",
                                             "2001-12-14",
                                             "1:30",
                                             ".inf",
                                             "--- ",
                                             "...",
                                             "\xC2\xA0",
                                             "<<",
                                             "y",
                                             "NO"};
        std::string s;
        // Zero to nine pieces are joined without a separator, so about one text in ten is empty,
        // and combinations such as a dash followed by a space arise by chance.
        for (auto n = rng_() % 10; n > 0; --n) {
            s += pieces[rng_() % std::size(pieces)];
        }
        return s;
    }

    // Cases 6 and 7 both fall to the default, so a quarter of the scalars are texts.
    Value scalar() {
        switch (rng_() % 8) {
        case 0:
            return yaml::Null{};
        case 1:
            // The cast picks the boolean alternative of Value; without it the result would be an
            // unsigned integer. The casts in the next two cases choose their alternatives in the
            // same way.
            return static_cast<bool>(rng_() & 1);
        case 2:
            return static_cast<std::int64_t>(rng_());
        case 3:
            // Setting the top bit keeps the number at or above 2^63, beyond the signed range, so
            // it cannot be read back as a signed integer.
            return static_cast<std::uint64_t>(rng_() | (1ull << 63));
        case 4: {
            double d = 0;
            // Random bits cover the whole range of doubles, very small and very large ones
            // included. A NaN is drawn again. memcpy is the permitted way to view the bits as a
            // double.
            do {
                std::uint64_t bits = rng_();
                std::memcpy(&d, &bits, sizeof d);
            } while (std::isnan(d));
            // The other half are multiples of one eighth from -125 to 124.875, which a double
            // holds exactly. Whole numbers turn up among them, such as (600 - 1000) / 8 = -50, and
            // these are the ones that read back as integers.
            return (rng_() & 1) ? d
                                : static_cast<double>(static_cast<int>(rng_() % 2000) - 1000) / 8;
        }
        case 5:
            // The ranges give valid dates only: four-digit years, and days up to 28 so that any
            // month will do. The offset lies between -840 and 840 minutes, 14 hours either way.
            // Braces evaluate their arguments from left to right, so the order of the draws is
            // fixed; a call with parentheses would leave it to the compiler.
            return yaml::Timestamp{static_cast<int>(rng_() % 9000 + 1000),
                                   static_cast<int>(rng_() % 12 + 1),
                                   static_cast<int>(rng_() % 28 + 1),
                                   static_cast<int>(rng_() % 24),
                                   static_cast<int>(rng_() % 60),
                                   static_cast<int>(rng_() % 60),
                                   static_cast<std::uint32_t>(rng_() % 2 ? 0 : rng_() % 1000000000),
                                   rng_() % 2 ? 0 : static_cast<int>(rng_() % 1681) - 840};
        default:
            return text();
        }
    }

    Value value(int depth) {
        // Below depth 4 half of the values are collections; from there on the choice is fixed to a
        // scalar, which ends the recursion. At most four collections are nested in one another.
        switch (depth > 3 ? 0 : rng_() % 4) {
        case 1: {
            yaml::Sequence seq;
            for (auto n = rng_() % 4; n > 0; --n) {
                seq.push_back(value(depth + 1));
            }
            return seq;
        }
        case 2: {
            yaml::Mapping map;
            for (auto n = rng_() % 4; n > 0; --n) {
                Value key = scalar();
                bool taken = false;
                for (const auto& entry : map) {
                    // The reader refuses nested keys that are written alike, such as the integer 1
                    // and the float 1.0, so keys are compared by their written form and not by
                    // their value.
                    taken = taken || yaml::writtenScalar(entry.first) == yaml::writtenScalar(key);
                }
                if (!taken) {
                    map.emplace_back(std::move(key), value(depth + 1));
                }
            }
            return map;
        }
        default:
            return scalar();
        }
    }
};

TEST(DocumentReader, WrittenDocumentsReadBackUnchanged) {
    RandomDocuments docs;
    for (int i = 0; i < 3000; ++i) {
        Document d = docs.next();
        std::string written = normalisedForm(d);
        DocumentReader reader(written);
        Result<std::optional<Document>> back = reader.read();
        ASSERT_TRUE(back.ok() && back.value())
            << (back.ok() ? "no document" : back.error().text) << " from:\n"
            << written;
        const Document& b = *back.value();
        // Checked before the fields, so a failure here means that the text is not a fixed point,
        // whatever the cause.
        ASSERT_EQ(normalisedForm(b), written);
        ASSERT_EQ(b.Kind, d.Kind) << written;
        ASSERT_EQ(b.ID, d.ID) << written;
        ASSERT_EQ(b.Annotations.Pwd, d.Annotations.Pwd) << written;
        // value_or treats an absent list and an empty one as equal in this comparison.
        ASSERT_EQ(b.Annotations.Triggers.value_or(std::vector<std::string>{}),
                  d.Annotations.Triggers.value_or(std::vector<std::string>{}))
            << written;
        ASSERT_EQ(b.Raw.has_value(), d.Raw.has_value()) << written;
        if (d.Raw) {
            // asWritten is used instead of show because a whole float may come back as an integer,
            // which is accepted as the same content. Value copies both mappings, so sorting leaves
            // b and d as they are.
            ASSERT_EQ(asWritten(sortedKeys(Value(*b.Raw))), asWritten(sortedKeys(Value(*d.Raw))))
                << written;
        }
        // A second read must find the end. A text containing "--- " or "..." that was written
        // without protection could otherwise split the document in two.
        Result<std::optional<Document>> end = reader.read();
        ASSERT_TRUE(end.ok() && !end.value()) << written;
    }
}

} // namespace
} // namespace morl
