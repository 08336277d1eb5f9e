// Templates as Mustache defines them, from one table: the cases of its
// comments, delimiters, sections, inverted and interpolation suites that apply here (written
// out below), each with the outcome this system gives where it chose otherwise (no HTML
// escaping, a name that does not resolve is an error, numbers are inserted as written, no
// partials or lambdas), and the cases of configuration files that must come out exactly.
#include <gtest/gtest.h>

#include <string>

#include "client/project/templates.h"
#include "client/project/variables.h"

namespace morl::client {
namespace {

// One row of the table. Each row sets exactly one of out and error: the test takes the success
// branch when out is not nullptr and otherwise passes error to starts_with, which must not be
// given a null pointer.
struct TemplateCase {
    // Goes into the failure trace and nowhere else; it is not a GoogleTest test name, so a row
    // cannot be run alone by filtering on it.
    const char* name;
    // Just the first layer read from this text reaches the renderer, so a row's variables must
    // stand in one YAML document. Where null is meant as a key it is quoted, as in 'null': null,
    // or YAML would read it as a null and not as text.
    const char* data; // YAML, read as vars.yaml is
    // Line endings are spelled out because they decide the result: a comment, section or delimiter
    // tag alone on its line takes the line's ending with it, be it a line feed or a carriage
    // return and line feed, while a tag beside other text leaves the ending in place.
    const char* text;
    // Compared whole, down to blanks and the last line feed. In CommentIndentedInline the tag
    // follows 12 on its line, so only the tag goes and the blank before it stays.
    const char* out;   // the rendered text, when it renders
    // Matched as a prefix, so a row may stop where the wording after it does not matter to the
    // case. A dotted name is reported in full: with a: {} the tag a.b.c gives "variable a.b.c is
    // not defined", not just the part that is lacking.
    const char* error; // else the start of the error
};

// A section's opening and closing lines vanish when the tags stand alone on them, so
// SectionDoubled yields three adjoining lines. New delimiters hold from their tag onwards: in
// DelimitersSections |data| is plain text before the switch and a tag after it, and {{data}} the
// reverse. A simple name is looked up from the innermost section outwards:
// SectionDeeplyNestedContexts builds 1 in a, 12 in b, 123 in c and 43 in d, together 11212343.
// Numbers keep their spelling, so 0644 is not turned into 420.
const TemplateCase cases[] = {
    // comments
    {"CommentInline", "{}", "12345{{! Comment Block! }}67890", "1234567890", nullptr},
    {"CommentMultiline", "{}", "12345{{!\n  This is a\n  multi-line comment...\n}}67890\n",
     "1234567890\n", nullptr},
    {"CommentStandalone", "{}", "Begin.\n{{! Comment Block! }}\nEnd.\n", "Begin.\nEnd.\n", nullptr},
    {"CommentIndentedStandalone", "{}", "Begin.\n  {{! Indented Comment Block! }}\nEnd.\n",
     "Begin.\nEnd.\n", nullptr},
    {"CommentStandaloneLineEndings", "{}", "|\r\n{{! Standalone Comment }}\r\n|", "|\r\n|",
     nullptr},
    {"CommentStandaloneWithoutPreviousLine", "{}", "  {{! I'm Still Standalone }}\n!", "!",
     nullptr},
    {"CommentStandaloneWithoutNewline", "{}", "!\n  {{! I'm Still Standalone }}", "!\n", nullptr},
    {"CommentMultilineStandalone", "{}", "Begin.\n{{!\nSomething's going on here...\n}}\nEnd.\n",
     "Begin.\nEnd.\n", nullptr},
    {"CommentIndentedMultilineStandalone", "{}",
     "Begin.\n  {{!\n    Something's going on here...\n  }}\nEnd.\n", "Begin.\nEnd.\n", nullptr},
    {"CommentIndentedInline", "{}", "  12 {{! 34 }}\n", "  12 \n", nullptr},
    {"CommentSurroundingWhitespace", "{}", "12345 {{! Comment Block! }} 67890", "12345  67890",
     nullptr},
    {"CommentVariableNameCollision", "{'! comment': 1, comment: 3}",
     "comments never render: '{{! comment }}'", "comments never render: ''", nullptr},
    // delimiters
    {"DelimitersPairBehavior", "text: Hey!", "{{=<% %>=}}(<%text%>)", "(Hey!)", nullptr},
    {"DelimitersSpecialCharacters", "text: It worked!", "({{=[ ]=}}[text])", "(It worked!)",
     nullptr},
    {"DelimitersSections", "{section: true, data: I got interpolated.}",
     "[\n{{#section}}\n  {{data}}\n  |data|\n{{/section}}\n\n{{= | | =}}\n|#section|\n  {{data}}\n"
     "  |data|\n|/section|\n]\n",
     "[\n  I got interpolated.\n  |data|\n\n  {{data}}\n  I got interpolated.\n]\n", nullptr},
    {"DelimitersInvertedSections", "{section: false, data: I got interpolated.}",
     "[\n{{^section}}\n  {{data}}\n  |data|\n{{/section}}\n\n{{= | | =}}\n|^section|\n  {{data}}\n"
     "  |data|\n|/section|\n]\n",
     "[\n  I got interpolated.\n  |data|\n\n  {{data}}\n  I got interpolated.\n]\n", nullptr},
    {"DelimitersSurroundingWhitespace", "{}", "| {{=@ @=}} |", "|  |", nullptr},
    {"DelimitersOutlyingWhitespaceInline", "{}", " | {{=@ @=}}\n", " | \n", nullptr},
    {"DelimitersStandaloneTag", "{}", "Begin.\n{{=@ @=}}\nEnd.\n", "Begin.\nEnd.\n", nullptr},
    {"DelimitersIndentedStandaloneTag", "{}", "Begin.\n  {{=@ @=}}\nEnd.\n", "Begin.\nEnd.\n",
     nullptr},
    {"DelimitersStandaloneLineEndings", "{}", "|\r\n{{= @ @ =}}\r\n|", "|\r\n|", nullptr},
    {"DelimitersStandaloneWithoutPreviousLine", "{}", "  {{=@ @=}}\n=", "=", nullptr},
    {"DelimitersStandaloneWithoutNewline", "{}", "=\n  {{=@ @=}}", "=\n", nullptr},
    {"DelimitersPairWithPadding", "{}", "|{{= @   @ =}}|", "||", nullptr},
    // sections
    {"SectionTruthy", "boolean: true", "{{#boolean}}This should be rendered.{{/boolean}}",
     "This should be rendered.", nullptr},
    {"SectionFalsey", "boolean: false", "{{#boolean}}This should not be rendered.{{/boolean}}", "",
     nullptr},
    {"SectionNullIsFalsey", "'null': null", "{{#null}}This should not be rendered.{{/null}}", "",
     nullptr},
    {"SectionContext", "context: {name: Joe}", "{{#context}}Hi {{name}}.{{/context}}", "Hi Joe.",
     nullptr},
    {"SectionParentContexts", "{a: foo, b: wrong, sec: {b: bar}, c: {d: baz}}",
     "{{#sec}}{{a}}, {{b}}, {{c.d}}{{/sec}}", "foo, bar, baz", nullptr},
    {"SectionVariableTest", "foo: bar", "{{#foo}}{{.}} is {{foo}}{{/foo}}", "bar is bar", nullptr},
    {"SectionListContext",
     "tops: [{tname: {upper: A, lower: a}, middles: [{mname: 1, bottoms: [{bname: x}, "
     "{bname: y}]}]}]",
     "{{#tops}}{{#middles}}{{tname.lower}}{{mname}}.{{#bottoms}}{{tname.upper}}{{mname}}"
     "{{bname}}.{{/bottoms}}{{/middles}}{{/tops}}",
     "a1.A1x.A1y.", nullptr},
    {"SectionDeeplyNestedContexts", "{a: {one: 1}, b: {two: 2}, c: {three: 3, d: {four: 4}}}",
     "{{#a}}{{one}}{{#b}}{{one}}{{two}}{{#c}}{{one}}{{two}}{{three}}{{#d}}{{four}}{{three}}"
     "{{/d}}{{/c}}{{/b}}{{/a}}",
     "11212343", nullptr},
    {"SectionList", "list: [{item: 1}, {item: 2}, {item: 3}]", "\"{{#list}}{{item}}{{/list}}\"",
     "\"123\"", nullptr},
    {"SectionEmptyList", "list: []", "\"{{#list}}Yay lists!{{/list}}\"", "\"\"", nullptr},
    {"SectionDoubled", "{bool: true, two: second}",
     "{{#bool}}\n* first\n{{/bool}}\n* {{two}}\n{{#bool}}\n* third\n{{/bool}}\n",
     "* first\n* second\n* third\n", nullptr},
    {"SectionNestedTruthy", "bool: true", "| A {{#bool}}B {{#bool}}C{{/bool}} D{{/bool}} E |",
     "| A B C D E |", nullptr},
    {"SectionNestedFalsey", "bool: false", "| A {{#bool}}B {{#bool}}C{{/bool}} D{{/bool}} E |",
     "| A  E |", nullptr},
    {"SectionContextMisses", "{}", "[{{#missing}}Found key 'missing'!{{/missing}}]", nullptr,
     "variable missing is not defined"},
    {"SectionImplicitIteratorString", "list: [a, b, c, d, e]", "\"{{#list}}({{.}}){{/list}}\"",
     "\"(a)(b)(c)(d)(e)\"", nullptr},
    {"SectionImplicitIteratorInteger", "list: [1, 2, 3, 4, 5]", "\"{{#list}}({{.}}){{/list}}\"",
     "\"(1)(2)(3)(4)(5)\"", nullptr},
    // Numbers are inserted as written: a version 1.10 stays 1.10.
    {"SectionImplicitIteratorDecimal", "list: [1.10, 2.20, 3.30, 4.40, 5.50]",
     "\"{{#list}}({{.}}){{/list}}\"", "\"(1.10)(2.20)(3.30)(4.40)(5.50)\"", nullptr},
    {"SectionImplicitIteratorArray", "list: [[1, 2, 3], [a, b, c]]",
     "\"{{#list}}({{#.}}{{.}}{{/.}}){{/list}}\"", "\"(123)(abc)\"", nullptr},
    {"SectionDottedNamesTruthy", "a: {b: {c: true}}", "\"{{#a.b.c}}Here{{/a.b.c}}\" == \"Here\"",
     "\"Here\" == \"Here\"", nullptr},
    {"SectionDottedNamesFalsey", "a: {b: {c: false}}", "\"{{#a.b.c}}Here{{/a.b.c}}\" == \"\"",
     "\"\" == \"\"", nullptr},
    {"SectionDottedNamesBrokenChains", "a: {}", "\"{{#a.b.c}}Here{{/a.b.c}}\" == \"\"", nullptr,
     "variable a.b.c is not defined"},
    {"SectionSurroundingWhitespace", "boolean: true", " | {{#boolean}}\t|\t{{/boolean}} | \n",
     " | \t|\t | \n", nullptr},
    {"SectionInternalWhitespace", "boolean: true",
     " | {{#boolean}} {{! Important Whitespace }}\n {{/boolean}} | \n", " |  \n  | \n", nullptr},
    {"SectionIndentedInlineSections", "boolean: true",
     " {{#boolean}}YES{{/boolean}}\n {{#boolean}}GOOD{{/boolean}}\n", " YES\n GOOD\n", nullptr},
    {"SectionStandaloneLines", "boolean: true",
     "| This Is\n{{#boolean}}\n|\n{{/boolean}}\n| A Line\n", "| This Is\n|\n| A Line\n", nullptr},
    {"SectionIndentedStandaloneLines", "boolean: true",
     "| This Is\n  {{#boolean}}\n|\n  {{/boolean}}\n| A Line\n", "| This Is\n|\n| A Line\n",
     nullptr},
    {"SectionStandaloneLineEndings", "boolean: true", "|\r\n{{#boolean}}\r\n{{/boolean}}\r\n|",
     "|\r\n|", nullptr},
    {"SectionStandaloneWithoutPreviousLine", "boolean: true", "  {{#boolean}}\n#{{/boolean}}\n/",
     "#\n/", nullptr},
    {"SectionStandaloneWithoutNewline", "boolean: true", "#{{#boolean}}\n/\n  {{/boolean}}",
     "#\n/\n", nullptr},
    {"SectionPadding", "boolean: true", "|{{# boolean }}={{/ boolean }}|", "|=|", nullptr},
    // inverted
    {"InvertedFalsey", "boolean: false", "{{^boolean}}This should be rendered.{{/boolean}}",
     "This should be rendered.", nullptr},
    {"InvertedTruthy", "boolean: true", "{{^boolean}}This should not be rendered.{{/boolean}}", "",
     nullptr},
    {"InvertedNullIsFalsey", "'null': null", "{{^null}}This should be rendered.{{/null}}",
     "This should be rendered.", nullptr},
    {"InvertedContext", "context: {name: Joe}", "{{^context}}Hi {{name}}.{{/context}}", "",
     nullptr},
    {"InvertedList", "list: [{n: 1}, {n: 2}, {n: 3}]", "\"{{^list}}{{n}}{{/list}}\"", "\"\"",
     nullptr},
    {"InvertedEmptyList", "list: []", "\"{{^list}}Yay lists!{{/list}}\"", "\"Yay lists!\"",
     nullptr},
    {"InvertedDoubled", "{bool: false, two: second}",
     "{{^bool}}\n* first\n{{/bool}}\n* {{two}}\n{{^bool}}\n* third\n{{/bool}}\n",
     "* first\n* second\n* third\n", nullptr},
    {"InvertedNestedFalsey", "bool: false", "| A {{^bool}}B {{^bool}}C{{/bool}} D{{/bool}} E |",
     "| A B C D E |", nullptr},
    {"InvertedNestedTruthy", "bool: true", "| A {{^bool}}B {{^bool}}C{{/bool}} D{{/bool}} E |",
     "| A  E |", nullptr},
    {"InvertedContextMisses", "{}", "[{{^missing}}Found key 'missing'!{{/missing}}]", nullptr,
     "variable missing is not defined"},
    {"InvertedDottedNamesTruthy", "a: {b: {c: true}}", "\"{{^a.b.c}}Not Here{{/a.b.c}}\" == \"\"",
     "\"\" == \"\"", nullptr},
    {"InvertedDottedNamesFalsey", "a: {b: {c: false}}",
     "\"{{^a.b.c}}Not Here{{/a.b.c}}\" == \"Not Here\"", "\"Not Here\" == \"Not Here\"", nullptr},
    {"InvertedSurroundingWhitespace", "boolean: false", " | {{^boolean}}\t|\t{{/boolean}} | \n",
     " | \t|\t | \n", nullptr},
    {"InvertedStandaloneLines", "boolean: false",
     "| This Is\n{{^boolean}}\n|\n{{/boolean}}\n| A Line\n", "| This Is\n|\n| A Line\n", nullptr},
    {"InvertedStandaloneIndentedLines", "boolean: false",
     "| This Is\n  {{^boolean}}\n|\n  {{/boolean}}\n| A Line\n", "| This Is\n|\n| A Line\n",
     nullptr},
    {"InvertedStandaloneLineEndings", "boolean: false", "|\r\n{{^boolean}}\r\n{{/boolean}}\r\n|",
     "|\r\n|", nullptr},
    {"InvertedStandaloneWithoutPreviousLine", "boolean: false", "  {{^boolean}}\n^{{/boolean}}\n/",
     "^\n/", nullptr},
    {"InvertedStandaloneWithoutNewline", "boolean: false", "^{{^boolean}}\n/\n  {{/boolean}}",
     "^\n/\n", nullptr},
    {"InvertedPadding", "boolean: false", "|{{^ boolean }}={{/ boolean }}|", "|=|", nullptr},
    // interpolation
    {"NoInterpolation", "{}", "Hello from {Mustache}!\n", "Hello from {Mustache}!\n", nullptr},
    {"BasicInterpolation", "subject: world", "Hello, {{subject}}!\n", "Hello, world!\n", nullptr},
    // Configuration files are not HTML: nothing is escaped.
    {"NoHtmlEscaping", "forbidden: '& \" < >'", "These characters stay: {{forbidden}}\n",
     "These characters stay: & \" < >\n", nullptr},
    {"TripleMustache", "forbidden: '& \" < >'", "{{{forbidden}}}", "& \" < >", nullptr},
    {"Ampersand", "forbidden: '& \" < >'", "{{&forbidden}}", "& \" < >", nullptr},
    {"BasicIntegerInterpolation", "mph: 85", "\"{{mph}} miles an hour!\"", "\"85 miles an hour!\"",
     nullptr},
    {"BasicDecimalInterpolation", "power: 1.210", "\"{{power}} jiggawatts!\"",
     "\"1.210 jiggawatts!\"", nullptr},
    {"BasicNullInterpolation", "cannot: null", "I ({{cannot}}) be seen!", "I () be seen!", nullptr},
    {"ContextMisses", "{}", "I ({{cannot}}) be seen!", nullptr, "variable cannot is not defined"},
    {"DottedNamesBasic", "person: {name: Joe}",
     "\"{{person.name}}\" == \"{{#person}}{{name}}{{/person}}\"", "\"Joe\" == \"Joe\"", nullptr},
    {"DottedNamesArbitraryDepth", "a: {b: {c: {d: {e: {name: Phil}}}}}",
     "\"{{a.b.c.d.e.name}}\" == \"Phil\"", "\"Phil\" == \"Phil\"", nullptr},
    {"DottedNamesBrokenChains", "a: {}", "\"{{a.b.c}}\" == \"\"", nullptr,
     "variable a.b.c is not defined"},
    {"DottedNamesBrokenChainResolution", "{a: {b: {}}, c: {name: Jim}}",
     "\"{{a.b.c.name}}\" == \"\"", nullptr, "variable a.b.c.name is not defined"},
    {"DottedNamesInitialResolution",
     "{a: {b: {c: {d: {e: {name: Phil}}}}}, b: {c: {d: {e: {name: Wrong}}}}}",
     "\"{{#a}}{{b.c.d.e.name}}{{/a}}\" == \"Phil\"", "\"Phil\" == \"Phil\"", nullptr},
    // Inside a section a dotted name never falls back to an outer value.
    {"DottedNamesContextPrecedence", "{a: {b: {}}, b: {c: ERROR}}", "{{#a}}{{b.c}}{{/a}}", nullptr,
     "variable b.c is not defined"},
    {"DottedNamesInnerTlsLacksPort", "{tls: {port: 443}, sites: [{name: a, tls: {}}]}",
     "{{#sites}}{{tls.port}}{{/sites}}", nullptr, "variable tls.port is not defined"},
    {"InterpolationSurroundingWhitespace", "string: '---'", "| {{string}} |", "| --- |", nullptr},
    {"InterpolationStandalone", "string: '---'", "  {{string}}\n", "  ---\n", nullptr},
    {"InterpolationWithPadding", "string: '---'", "|{{ string }}|", "|---|", nullptr},
    // What only a section can use is no text.
    {"AListIsNoText", "admins: [ann, bob]", "{{admins}}", nullptr,
     "variable admins holds a list, not a text: use it as a section, {{#admins}}...{{/admins}}"},
    {"AMappingIsNoText", "tls: {port: 443}", "{{tls}}", nullptr,
     "variable tls holds a mapping, not a text"},
    {"ABooleanIsNoText", "tls: false", "{{tls}}", nullptr,
     "variable tls holds the boolean false, not a text"},
    {"AnOctalNumberIsKeptAsWritten", "mode: 0644", "chmod {{mode}}", "chmod 0644", nullptr},
    {"PartialsAreNotSupported", "{}", "{{> other}}", nullptr,
     "partial other: partials are not supported"},
    {"AnUnclosedSection", "list: []", "{{#list}}x", nullptr,
     "template error: section list is not closed"},
    {"AWrongClose", "{a: [], b: []}", "{{#a}}{{#b}}{{/a}}{{/b}}", nullptr,
     "template error: {{/a}} where section b must close"},
    // Files whose first line is read by another program.
    {"ADelimiterSwitchOnLineOneLeavesTheShebangFirst", "name: web",
     "{{=<% %>=}}\n#!/bin/sh\necho <%name%> {{kept}}\n", "#!/bin/sh\necho web {{kept}}\n", nullptr},
    {"ACommentOnLineOneLeavesCloudConfigFirst", "host: web1",
     "{{! made by morl }}\n#cloud-config\nhostname: {{host}}\n", "#cloud-config\nhostname: web1\n",
     nullptr},
    {"SectionLinesOfAConfigurationLeaveNoTrace", "admins: [ann, bob]",
     "<?xml version=\"1.0\"?>\n<admins>\n  {{#admins}}\n  <admin>{{.}}</admin>\n  {{/admins}}\n"
     "</admins>\n",
     "<?xml version=\"1.0\"?>\n<admins>\n  <admin>ann</admin>\n  <admin>bob</admin>\n</admins>\n",
     nullptr},
};

// One test over the whole table: a case is cheap, a process for each is not.
TEST(TemplateTest, RendersAsTheRulesSay) {
    // Each row gets its own renderer and place, so no row depends on one before it. An ASSERT that
    // fails returns from the whole test and leaves the later rows unchecked; a failed EXPECT lets
    // the loop go on.
    for (const TemplateCase& c : cases) {
        // Adds the row's name to a failure reported below, which would otherwise give the same
        // line of this loop whichever row failed. The trace ends with the iteration.
        SCOPED_TRACE(c.name);
        Result<std::vector<yaml::Mapping>> layers = readVarsLayers(c.data, "data");
        // Must come before value() is used below. GoogleTest evaluates the streamed message only
        // on failure, so error() is not called on a good result.
        ASSERT_TRUE(layers) << layers.error().text;
        // front() on an empty vector is undefined, so a text that yields no layer gets an empty
        // mapping instead. The two arms meet in a temporary Mapping that ends with this statement;
        // a renderer that held just a reference to it would read a dead object in render(). The
        // second argument supplies the facts and is empty here, as no row uses a facts name, which
        // keeps the results independent of the machine.
        Renderer renderer(layers.value().empty() ? yaml::Mapping{} : layers.value().front(),
                          [] { return yaml::Mapping{}; });
        // render() writes the position of a failure here. This test judges the error's text alone;
        // RenderFailureTest checks the line.
        TemplatePlace place;
        Result<std::string> out = renderer.render(c.text, place);
        // The row itself picks the outcome: with out set the rendering must succeed, and with
        // nullptr a rendering that succeeds is a failure, whatever text it gives.
        if (c.out != nullptr) {
            ASSERT_TRUE(out) << out.error().text;
            // An empty expected text, as for SectionFalsey, is still a success case: out points at
            // an empty string and is not nullptr.
            EXPECT_EQ(out.value(), c.out);
        } else {
            ASSERT_FALSE(out) << out.value();
            // For AMappingIsNoText the expected start is "variable tls holds a mapping, not a
            // text"; whatever the message says after that is left open, and the whole message is
            // printed when the start differs.
            EXPECT_TRUE(out.error().text.starts_with(c.error)) << out.error().text;
        }
    }
}

// --var values are YAML scalars: what a file would say, written on the command line.
TEST(VarValuesTest, AreReadAsYamlScalars) {
    // Rows for accepted assignments. The local name cases hides the larger table above for the
    // rest of this test.
    const struct {
        // NAME=VALUE as the program receives it, after a shell has removed its own quotes. The
        // quotes left here are YAML's: in 'it''s' the doubled quote stands for one.
        const char* assignment;
        // The sections tell kinds apart that would look alike in a message: x=false is a boolean
        // and takes the inverted section, while x="false" is a text, counts as true and is
        // inserted as false.
        const char* text;
        // For x= the result is []empty: the value is inserted as nothing and counts as false, so
        // the inverted section runs. For mode=0644 the leading zero stays.
        const char* out;
    } cases[] = {
        {"x=false", "[{{#x}}on{{/x}}{{^x}}off{{/x}}]", "[off]"},
        {"x=\"false\"", "[{{#x}}{{x}}{{/x}}]", "[false]"},
        {"x='it''s'", "{{x}}", "it's"},
        {"port=8080", "{{port}}", "8080"},
        {"mode=0644", "{{mode}}", "0644"},
        {"x=", "[{{x}}]{{^x}}empty{{/x}}", "[]empty"},
        {"url=http://a:1/b", "{{url}}", "http://a:1/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        // Builds a mapping from a single assignment, with no vars.yaml beneath it, so only the
        // reading of the value decides the result.
        Result<yaml::Mapping> layer = assignmentLayer(c.assignment);
        ASSERT_TRUE(layer) << layer.error().text;
        Renderer renderer(layer.value(), [] { return yaml::Mapping{}; });
        TemplatePlace place;
        Result<std::string> out = renderer.render(c.text, place);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_EQ(out.value(), c.out);
    }
    // The value starts with a quote but goes on after the closing one, so it is neither one quoted
    // text nor a plain one. It is refused and not taken with its quotes as part of the text.
    Result<yaml::Mapping> bad = assignmentLayer("x=\"a\" b");
    ASSERT_FALSE(bad);
    // The whole message is compared, with the assignment repeated in it as it was given, so the
    // user can tell which of several --var options is meant.
    EXPECT_EQ(bad.error().text,
              "--var x=\"a\" b: a VALUE that starts with a quote must be one quoted YAML text");
    // A boolean is a valid value for --var; the assignment succeeds and the error comes only when
    // a tag wants it as text.
    Result<yaml::Mapping> boolean = assignmentLayer("x=true");
    ASSERT_TRUE(boolean);
    Renderer renderer(boolean.value(), [] { return yaml::Mapping{}; });
    TemplatePlace place;
    Result<std::string> out = renderer.render("{{x}}", place);
    ASSERT_FALSE(out);
    // x=true was read as a YAML boolean and not as the text true, and the message names both the
    // kind and the value.
    EXPECT_TRUE(out.error().text.starts_with("variable x holds the boolean true, not a text"));
}

} // namespace
} // namespace morl::client
