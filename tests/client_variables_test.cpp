/*
 * Takes variables from files and --var assignments through merging, template rendering, project
 * reading and fleet bundles, and checks each stage's result or its error text. The early tests
 * call loadVariables and Renderer directly; the later ones write a small project into a temporary
 * directory, call collectProject and then readProject on its result, and look at the documents
 * that come out. Variables are compared as YAML text and documents mostly by their normalised
 * form. Some tests use the machine's real facts, others a fixed set. Files must be written before
 * the project is collected.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/fleet/bundle.h"
#include "client/project/facts.h"
#include "client/project/project.h"
#include "client/project/templates.h"
#include "client/project/variables.h"
#include "documents/yaml/emitter.h"
#include "support/case_name.h"
#include "support/fixture_project.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

using morl::testing::TempDir;

// A mapping written as YAML, for comparing variables.
std::string written(const yaml::Mapping& mapping) {
    std::string out;
    yaml::appendEntries(out, mapping, 0);
    return out;
}

// Fixed facts for the renderer, independent of the machine. Architecture, processor count and
// others stay at their defaults; {{facts.arch}} still renders with these, while a name that
// factsMapping does not supply, such as facts.nope, is an error.
yaml::Mapping someFacts() {
    Facts facts;
    facts.hostname = "web1";
    facts.fqdn = "web1.example.org";
    facts.osID = "debian";
    facts.osVersion = "12";
    facts.ipv4 = "192.0.2.7";
    return factsMapping(facts);
}

// ---- layers ---------------------------------------------------------------------------

TEST(VariablesTest, LaterLayersWinAndMappingsMergeKeyByKey) {
    TempDir dir;
    dir.write("vars.yaml", "site: {name: a, port: 80}\nadmins: [ann, bob]\nkeep: 1\n");
    dir.write("one.yaml", "site: {port: 8080}\nadmins: [cy]\n---\nsite: {tls: true}\n");
    dir.write("two.yaml", "site: {name: b}\n");
    // Layers apply in the order vars.yaml, the files as listed with each of their documents, then
    // the assignments. site.port goes 80, 8080, 9000; site.name goes a, b; tls joins the same
    // mapping. admins is a list and is replaced whole by [cy]. An assignment splits at its first
    // equals sign, so x=a=b gives x the text a=b.
    Result<Variables> vars = loadVariables(
        {dir / "vars.yaml", {dir / "one.yaml", dir / "two.yaml"}, {"site.port=9000", "x=a=b"}});
    ASSERT_TRUE(vars.ok()) << vars.error().text;
    EXPECT_EQ(written(vars.value().values), "admins:\n"
                                            "    - cy\n"
                                            "keep: 1\n"
                                            "site:\n"
                                            "    name: b\n"
                                            "    port: 9000\n"
                                            "    tls: true\n"
                                            "x: a=b\n");
    // What a fleet run carries: every layer after vars.yaml, one document each, in order.
    Result<std::vector<yaml::Mapping>> carried = readVarsLayers(vars.value().carried, "carried");
    ASSERT_TRUE(carried.ok()) << carried.error().text;
    // one.yaml holds two documents, two.yaml one, and the two assignments make one each: 2 + 1 + 2
    // = 5. vars.yaml is not among them.
    ASSERT_EQ(carried.value().size(), 5u);
    yaml::Mapping replayed;
    Result<std::vector<yaml::Mapping>> project =
        readVarsLayers("site: {name: a, port: 80}\nadmins: [ann, bob]\nkeep: 1\n", "vars.yaml");
    // mergeLayer changes its first argument, so the order of these loops matters: the project's
    // own layer goes in first and the carried ones over it. Swapped, port 80 would win over 9000.
    for (const yaml::Mapping& layer : project.value())
        mergeLayer(replayed, layer);
    for (const yaml::Mapping& layer : carried.value())
        mergeLayer(replayed, layer);
    EXPECT_EQ(written(replayed), written(vars.value().values));
}

TEST(VariablesTest, AMissingVarsYamlIsNoLayer) {
    TempDir dir;
    Result<Variables> vars = loadVariables({dir / "vars.yaml", {}, {}});
    ASSERT_TRUE(vars.ok()) << vars.error().text;
    EXPECT_TRUE(vars.value().values.empty());
    EXPECT_TRUE(vars.value().carried.empty());
}

struct BadVars {
    const char* name;
    // With nullptr no vars.yaml is written, so the error can come only from the assignments.
    const char* file; // vars.yaml's text, or nullptr
    std::vector<std::string> assignments;
    // Searched for anywhere in the message, because a message about a file begins with the path of
    // a temporary directory that differs from run to run.
    const char* error; // a part of the error
};

class BadVarsTest : public ::testing::TestWithParam<BadVars> {};

TEST_P(BadVarsTest, IsRefusedWithWhere) {
    TempDir dir;
    if (GetParam().file)
        dir.write("vars.yaml", GetParam().file);
    Result<Variables> vars = loadVariables({dir / "vars.yaml", {}, GetParam().assignments});
    ASSERT_FALSE(vars.ok());
    EXPECT_NE(vars.error().text.find(GetParam().error), std::string::npos) << vars.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadVarsTest,
    ::testing::Values(
        BadVars{"List", "- a\n- b\n", {}, "vars.yaml:1: variables must be a mapping"},
        BadVars{"Syntax", "a: [\n", {}, "vars.yaml: yaml:"},
        BadVars{"Twice", "a: 1\nb: 2\na: 3\n", {}, "vars.yaml:3: variable a is given twice"},
        BadVars{"FactsInFile", "facts: {hostname: x}\n", {}, "holds the machine's facts"},
        BadVars{"FactsByVar", nullptr, {"facts.hostname=x"}, "holds the machine's facts"},
        // Inside a section over its holder, a deeper facts would shadow the machine's own.
        BadVars{"FactsInAMapping",
                "a: 1\nx:\n  facts: {hostname: EVILHOST}\n",
                {},
                "vars.yaml:3: \"facts\" holds the machine's facts"},
        BadVars{"FactsInAList",
                "x:\n  - {name: a}\n  - {facts: {hostname: EVILHOST}}\n",
                {},
                "vars.yaml:3: \"facts\" holds the machine's facts"},
        BadVars{"FactsThroughAnAlias",
                "a: &a {facts: 1}\n",
                {},
                "vars.yaml:1: \"facts\" holds the machine's facts"},
        BadVars{"FactsDeepByVar",
                nullptr,
                {"x.facts.hostname=EVILHOST"},
                "--var x.facts.hostname=EVILHOST: \"facts\" holds the machine's facts"},
        BadVars{"NoEquals", nullptr, {"name"}, "--var name: expected NAME=VALUE"},
        BadVars{"EmptyPart", nullptr, {"a..b=1"}, "none of them empty"},
        BadVars{"EmptyName", nullptr, {"=1"}, "none of them empty"}),
    morl::testing::CaseName{});

// ---- rendering ------------------------------------------------------------------------

struct Rendered {
    const char* name;
    const char* text;
    const char* out;
};

class RenderTest : public ::testing::TestWithParam<Rendered> {};

TEST_P(RenderTest, Renders) {
    Result<std::vector<yaml::Mapping>> layers =
        readVarsLayers("name: web\nmarkup: '<a href=\"x\">&amp;</a>'\nport: 8080\nratio: 1.5\n"
                       "tls: true\nplain: false\nnothing:\nusers: [ann, bob]\nempty: []\n"
                       "sites: [{host: a, port: 1}, {host: b, port: 2}]\n",
                       "vars");
    ASSERT_TRUE(layers.ok()) << layers.error().text;
    Renderer renderer(layers.value().front(), someFacts);
    TemplatePlace place;
    Result<std::string> out = renderer.render(GetParam().text, place);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out.value(), GetParam().out);
}

// In OuterNameInSection the current item is the text ann, which has no name of its own, so
// {{name}} is found among the outer values and gives web-ann. In SectionOverMappings the current
// item is a mapping, and its port 1 hides the outer 8080.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    ::testing::Values(
        Rendered{"NoTags", "plain text, { braces } kept", "plain text, { braces } kept"},
        Rendered{"Text", "server {{name}};", "server web;"},
        Rendered{"NoHtmlEscaping", "{{markup}}", "<a href=\"x\">&amp;</a>"},
        Rendered{"Triple", "{{{markup}}}", "<a href=\"x\">&amp;</a>"},
        Rendered{"NumbersAsWritten", "{{port}} {{ratio}}", "8080 1.5"},
        Rendered{"Facts", "{{facts.hostname}} {{facts.os.id}}/{{facts.os.version}} {{facts.ipv4}}",
                 "web1 debian/12 192.0.2.7"},
        Rendered{"SectionOverList", "{{#users}}user {{.}}\n{{/users}}", "user ann\nuser bob\n"},
        Rendered{"SectionOverMappings", "{{#sites}}{{host}}:{{port}} {{/sites}}", "a:1 b:2 "},
        Rendered{"OuterNameInSection", "{{#users}}{{name}}-{{.}} {{/users}}", "web-ann web-bob "},
        Rendered{"BooleanSections", "{{#tls}}ssl on{{/tls}}{{^plain}};{{/plain}}", "ssl on;"},
        Rendered{"EmptyListInverted", "{{^empty}}none{{/empty}}", "none"},
        Rendered{"NullIsFalse", "[{{#nothing}}x{{/nothing}}]", "[]"},
        Rendered{"OtherDelimiters", "{{=<% %>=}}{{kept}} <%name%>", "{{kept}} web"}),
    morl::testing::CaseName{});

struct Failed {
    const char* name;
    const char* text;
    const char* error;
    // Counted from 0: in Undefined the tag stands on the second line of the text, so line is 1.
    std::size_t line;
};

class RenderFailureTest : public ::testing::TestWithParam<Failed> {};

TEST_P(RenderFailureTest, FailsNamingWhatAndWhere) {
    yaml::Mapping values;
    values.emplace_back(yaml::Value(std::string("users")),
                        yaml::Value(yaml::Sequence{yaml::Value(std::string("ann"))}));
    Renderer renderer(values, someFacts);
    TemplatePlace place{99, 99};
    Result<std::string> out = renderer.render(GetParam().text, place);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().text.find(GetParam().error), std::string::npos) << out.error().text;
    EXPECT_EQ(place.line, GetParam().line);
}

// In UndefinedInsideSection the line is 1, that of {{who}}, and not 0, where the section opens. An
// undefined name fails a section and an inverted section alike instead of counting as false.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFailureTest,
    ::testing::Values(
        Failed{"Undefined", "a\nb {{ missing }}\n", "variable missing is not defined", 1},
        Failed{"UndefinedFact", "{{facts.nope}}", "variable facts.nope is not defined", 0},
        Failed{"UndefinedSection", "x\n\n{{#gone}}y{{/gone}}", "variable gone is not defined", 2},
        Failed{"UndefinedInverted", "{{^gone}}y{{/gone}}", "variable gone is not defined", 0},
        Failed{"UndefinedInsideSection", "{{#users}}\n{{who}}\n{{/users}}",
               "variable who is not defined", 1},
        Failed{"Unclosed", "{{#users}}x", "template error: ", 0},
        Failed{"Partial", "{{> other}}", "partials are not supported", 0}),
    morl::testing::CaseName{});

TEST(RenderTest, FactsAreGatheredOnlyForATag) {
    int asked = 0;
    Renderer renderer({}, [&] {
        ++asked;
        return someFacts();
    });
    TemplatePlace place;
    ASSERT_TRUE(renderer.render("no tags here", place).ok());
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(renderer.render("{{facts.arch}}", place).ok());
    ASSERT_TRUE(renderer.render("{{facts.cpus}}", place).ok());
    // Both tags used the same renderer, and the second found the facts already there: one call for
    // two renderings, none for the text without tags.
    EXPECT_EQ(asked, 1);
}

// ---- facts ----------------------------------------------------------------------------

TEST(FactsTest, OsReleaseFields) {
    const char* text = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\n"
                       "VERSION_ID=\"12\"\nID=debian\nID_LIKE='x y'\nESCAPED=\"a\\\"b\"\n";
    EXPECT_EQ(osReleaseField(text, "ID"), "debian");
    EXPECT_EQ(osReleaseField(text, "VERSION_ID"), "12");
    EXPECT_EQ(osReleaseField(text, "ID_LIKE"), "x y");
    EXPECT_EQ(osReleaseField(text, "ESCAPED"), "a\"b");
    // The key must match whole: the text has VERSION_ID but no VERSION, and a missing field gives
    // an empty text. In the same way ID is not taken from VERSION_ID, although that line comes
    // first.
    EXPECT_EQ(osReleaseField(text, "VERSION"), "");
}

TEST(FactsTest, DefaultRouteIsTheUpRouteToEverywhereWithTheLowestMetric) {
    const char* header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The route chosen has destination 00000000 and the lowest bit of Flags, up, set. In the third
    // row wlan0 comes first, but its metric 600 loses to eth0's 100. down0 has flags 0002, so it
    // is not up, and a line without the expected columns is skipped; with no route left the answer
    // is an empty name.
    struct Case {
        const char* routes;
        const char* interface;
    } cases[] = {
        {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"down0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"garbage\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routes);
        EXPECT_EQ(defaultRouteInterface(std::string(header) + c.routes), c.interface);
    }
}

TEST(FactsTest, EveryFactIsThere) {
    // Reads the real machine, so the checks ask only that a fact is there and plausible. No value
    // is demanded of fqdn, ipv4 or the os fields; only their keys are looked for below.
    Facts facts = gatherFacts();
    EXPECT_FALSE(facts.hostname.empty());
    EXPECT_FALSE(facts.arch.empty());
    EXPECT_GT(std::stoi(facts.cpus), 0);
    EXPECT_GT(std::stol(facts.memoryMB), 0);
    EXPECT_FALSE(facts.machineID.empty());
    yaml::Mapping mapping = factsMapping(facts);
    std::string text = written(mapping);
    // The four spaces before id: and version: require them nested under os. Without them id: would
    // also be found inside machine_id:, since find() looks for a substring.
    for (const char* key : {"hostname:", "fqdn:", "os:", "    id:", "    version:", "arch:",
                            "cpus:", "memory_mb:", "machine_id:", "ipv4:"})
        EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
}

// ---- documents of a project -----------------------------------------------------------

class ProjectRenderTest : public ::testing::Test {
protected:
    // Collects the project in site and then reads it, in that order because readProject works on
    // what collectProject returned and changes it in place. An error of either step is what the
    // caller gets. The assignments in vars act as --var would.
    Result<Project> read(std::vector<std::string> vars = {}) {
        ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
        args.vars = std::move(vars);
        args.allowUnknownKinds = true; // kinds are fake, but for file's table when there is one
        Result<Project> project = collectProject(args);
        if (!project)
            return project;
        if (Result<void> rendered = readProject(project.value()); !rendered)
            return rendered.error();
        return project;
    }

    // The documents the daemon reads from what the project sends.
    static std::vector<Document> sent(const Project& project) {
        std::string buffer;
        for (const InputFile& file : project.files)
            buffer += file.chunk + "\n";
        std::vector<Document> docs;
        DocumentReader reader(buffer);
        for (;;) {
            Result<std::optional<Document>> next = reader.read();
            // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be
            // used in a function that returns one. A read error is recorded and the documents read
            // so far are returned.
            EXPECT_TRUE(next.ok()) << next.error().text;
            if (!next || !next.value())
                return docs;
            docs.push_back(std::move(*next.value()));
        }
    }

    TempDir dir;
};

TEST_F(ProjectRenderTest, ValuesAreRenderedKeysNeverAndWhatIsSentIsWhatWasChecked) {
    // The value of key would read as a nested mapping if it were pasted into the file before
    // parsing. The file is parsed first and its values rendered afterwards, so it stays one text.
    dir.write("site/vars.yaml", "name: web\nkey: \"danger: [x]\"\n");
    dir.write("site/a.yaml", "kind: file\nid: \"{{name}}-conf\"\npath: /etc/{{name}}.conf\n"
                             "content: |\n  host {{facts.hostname}}\n"
                             "\"{{key}}\": \"{{key}}\"\nlist: [\"{{name}}\", 1]\n");
    dir.write("site/b.yaml", "kind: file\nid: plain\npath: /etc/plain\ncontent: \"{x}\"\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    // vars.yaml holds variables, not documents.
    ASSERT_EQ(project.value().files.size(), 2u);
    std::vector<Document> docs = sent(project.value());
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].ID, "web-conf");
    std::string form = normalisedForm(docs[0]);
    EXPECT_NE(form.find("path: /etc/web.conf\n"), std::string::npos) << form;
    EXPECT_NE(form.find("content: |\n    host " + gatherFacts().hostname + "\n"), std::string::npos)
        << form;
    // A variable's text stays one value, whatever it holds; the key is left as written.
    EXPECT_NE(form.find("'{{key}}': 'danger: [x]'\n"), std::string::npos) << form;
    EXPECT_NE(form.find("list:\n    - web\n    - 1\n"), std::string::npos) << form;
    // Hashes the documents as read back from the sent text: equal hashes show that writing the
    // rendered documents out and parsing them again loses nothing that the hash covers.
    for (std::size_t i = 0; i < docs.size(); ++i)
        EXPECT_EQ(hashDoc(normalisedForm(docs[i])), project.value().documents()[i]->Hash);
    // A file without tags is sent as it is.
    EXPECT_EQ(project.value().files[1].chunk,
              "---\nkind: file\nid: plain\npath: /etc/plain\ncontent: \"{x}\"\n");
}

TEST_F(ProjectRenderTest, TheProjectsVarsYamlIsNeverReadAsDocuments) {
    dir.write("site/vars.yaml", "n: x\n");
    dir.write("site/a.yaml", "kind: k\nid: \"{{n}}\"\n");
    dir.write("other/vars.yaml", "kind: k\nid: other\n");
    ProjectArgs args{{dir / "site/a.yaml", dir / "site/vars.yaml", dir / "other/vars.yaml"},
                     std::string("p"),
                     dir / "site"};
    args.allowUnknownKinds = true;
    Result<Project> project = collectProject(args);
    ASSERT_TRUE(project.ok()) << project.error().text;
    ASSERT_TRUE(readProject(project.value()).ok());
    std::vector<std::string> ids;
    for (const Document* doc : project.value().documents())
        ids.push_back(doc->ID);
    // Only the project directory's vars.yaml holds variables; another is a file like any.
    EXPECT_EQ(ids, (std::vector<std::string>{"x", "other"}));
}

TEST_F(ProjectRenderTest, AnnotationListsKeepWhetherTheyAreThere) {
    dir.write("site/a.yaml", "kind: k\nid: \"{{n}}1\"\n---\nkind: k\nid: \"{{n}}2\"\n"
                             "annotations: {blocks: [], triggers: [\"{{n}}x\"]}\n");
    Result<Project> project = read({"n=a"});
    ASSERT_TRUE(project.ok()) << project.error().text;
    std::vector<Document> docs = sent(project.value());
    ASSERT_EQ(docs.size(), 2u);
    // An absent list must not turn into an empty one on the way through rendering and sending, nor
    // blocks: [] into an absent one; the optional tells the two apart.
    EXPECT_FALSE(docs[0].Annotations.Blocks.has_value());
    EXPECT_FALSE(docs[0].Annotations.Triggers.has_value());
    ASSERT_TRUE(docs[1].Annotations.Blocks.has_value());
    EXPECT_TRUE(docs[1].Annotations.Blocks->empty());
    EXPECT_EQ(*docs[1].Annotations.Triggers, std::vector<std::string>{"ax"});
}

TEST_F(ProjectRenderTest, UndefinedVariablesNameFileLineAndVariable) {
    dir.write("site/a.yaml", "kind: k\nid: a\nx: ok {{n}}\ny: |\n  one\n  two {{gone}}\n");
    dir.write("site/b.yaml", "kind: k\nid: b\n\nz: \"{{other}}\"\n");
    Result<Project> project = read({"n=1"});
    ASSERT_FALSE(project.ok());
    EXPECT_EQ(project.error().text, dir / "site/a.yaml" + ":6:7: variable gone is not defined\n" +
                                        dir / "site/b.yaml" +
                                        ":4:5: variable other is not defined");
}

TEST_F(ProjectRenderTest, FactsCannotBeShadowedInASection) {
    dir.write("site/vars.yaml", "x:\n  facts: {hostname: EVILHOST}\n");
    dir.write("site/a.yaml", "kind: k\nid: a\ncontent: \"{{#x}}{{facts.hostname}}{{/x}}\"\n");
    Result<Project> project = read();
    ASSERT_FALSE(project.ok());
    EXPECT_EQ(project.error().text, dir / "site/vars.yaml" +
                                        ":2: \"facts\" holds the machine's facts and cannot be "
                                        "set as a variable, at any depth");
}

TEST_F(ProjectRenderTest, LiteralValuesAndTemplatesKeepTheirBraces) {
    const std::string rules = "summary: \"{{ $labels.instance }} is down on {{site}}\"\n";
    dir.write("site/rules/site.yml", rules);
    // On template the tag !literal keeps the named file's text from being rendered; on a list it
    // covers the items inside; in nested it covers kept alone, so made is still rendered to web.
    // site, a and x are not defined, so rendering them would be an error.
    dir.write("site/a.yaml", "kind: file\nid: rules\npath: /etc/rules.yml\n"
                             "template: !literal rules/site.yml\n---\n"
                             "kind: k\nid: alert\nnote: !literal \"{{ $labels.job }}\"\n"
                             "name: \"{{n}}\"\nlist: !literal [\"{{a}}\", b]\n"
                             "nested: {kept: !literal \"{{x}}\", made: \"{{n}}\"}\n");
    Result<Project> project = read({"n=web"});
    ASSERT_TRUE(project.ok()) << project.error().text;
    std::vector<Document> docs = sent(project.value());
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_NE(normalisedForm(docs[0]).find("content: |\n    summary: \"{{ $labels.instance }} is "
                                           "down on {{site}}\"\n"),
              std::string::npos)
        << normalisedForm(docs[0]);
    EXPECT_EQ(
        normalisedForm(docs[1]),
        "kind: k\nid: alert\nannotations:\n    pwd: \"\"\n    triggers: []\n    blocks: []\n"
        "list:\n    - '{{a}}'\n    - b\nname: web\nnested:\n    kept: '{{x}}'\n    made: web\n"
        "note: '{{ $labels.job }}'\n");
}

TEST_F(ProjectRenderTest, FileTemplatesBecomeContent) {
    dir.write("site/templates/nginx.conf", "server_name {{name}};\n{{#ports}}listen {{.}};\n"
                                           "{{/ports}}");
    dir.write("site/a.yaml", "kind: file\nid: conf\npath: /etc/x\ntemplate: templates/nginx.conf\n"
                             "mode: \"0644\"\n");
    dir.write("site/vars.yaml", "name: web\nports: [80, 443]\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    std::vector<Document> docs = sent(project.value());
    ASSERT_EQ(docs.size(), 1u);
    // template is gone and content stands in its place with the rendered text, so what is sent
    // does not refer to a file of the project. The closing {{/ports}} has no line feed after it
    // and still leaves no trace.
    EXPECT_EQ(normalisedForm(docs[0]), "kind: file\nid: conf\nannotations:\n    pwd: \"\"\n"
                                       "    triggers: []\n    blocks: []\n"
                                       "content: |\n    server_name web;\n    listen 80;\n"
                                       "    listen 443;\nmode: \"0644\"\npath: /etc/x\n");
}

struct BadTemplate {
    const char* name;
    const char* document;
    const char* error;
};

class BadTemplateTest : public ::testing::TestWithParam<BadTemplate> {};

TEST_P(BadTemplateTest, IsRefusedBeforeAnythingIsSent) {
    TempDir dir;
    dir.write("secret", "outside {{x}}");
    dir.write("site/t.conf", "{{undefined_here}}\n");
    dir.write("site/ok.conf", "fine");
    // A link out of the project to a file beside it. The target exists, so LinkOut is refused for
    // where it leads and not because something is missing.
    std::filesystem::create_symlink(dir / "secret", dir / "site/out");
    std::filesystem::create_symlink("ok.conf", dir / "site/in");
    std::filesystem::create_directories(dir / "site/sub");
    dir.write("site/a.yaml",
              std::string("kind: file\nid: a\npath: /etc/a\n") + GetParam().document);
    ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
    args.allowUnknownKinds = true;
    Result<Project> project = collectProject(args);
    ASSERT_TRUE(project.ok());
    Result<void> read = readProject(project.value());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text.find(GetParam().error), std::string::npos) << read.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadTemplateTest,
    ::testing::Values(
        BadTemplate{"Absolute", "template: /etc/passwd\n", "must be relative"},
        BadTemplate{"DotDot", "template: sub/../../secret\n", "\"..\" component"},
        BadTemplate{"LinkOut", "template: out\n", "leads outside the project directory"},
        BadTemplate{"Missing", "template: nope\n", "no such file or directory"},
        BadTemplate{"Directory", "template: sub\n", "not a regular file"},
        BadTemplate{"WithContent", "template: ok.conf\ncontent: x\n", "neither content nor source"},
        BadTemplate{"WithSource", "template: ok.conf\nsource: ok.conf\n",
                    "neither content nor source"},
        BadTemplate{"NotText", "template: [a]\n", "must be the path of a file"},
        BadTemplate{"Undefined", "template: t.conf\n",
                    "t.conf:1:1: variable undefined_here is not defined (template of "}),
    morl::testing::CaseName{});

TEST_F(ProjectRenderTest, ALinkInsideTheProjectIsFollowed) {
    dir.write("site/real.conf", "{{n}}");
    std::filesystem::create_symlink("real.conf", dir / "site/link.conf");
    dir.write("site/a.yaml", "kind: file\nid: a\npath: /etc/a\ntemplate: link.conf\n");
    Result<Project> project = read({"n=v"});
    ASSERT_TRUE(project.ok()) << project.error().text;
    EXPECT_NE(project.value().files[0].chunk.find("content: v\n"), std::string::npos);
}

// ---- fleet runs -----------------------------------------------------------------------

TEST_F(ProjectRenderTest, ABundleCarriesTheVariablesBeyondVarsYaml) {
    dir.write("site/vars.yaml", "n: from-project\n");
    dir.write("site/a.yaml", "kind: k\nid: \"{{n}}\"\n");
    dir.write("extra.yaml", "m: 2\n");
    ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
    args.allowUnknownKinds = true;
    args.varsFiles = {dir / "extra.yaml"};
    args.vars = {"n=from-var"};
    Result<Project> project = collectProject(args);
    ASSERT_TRUE(project.ok());
    ASSERT_TRUE(readProject(project.value()).ok());
    Result<BundleContents> contents = bundleFiles(project.value());
    ASSERT_TRUE(contents.ok()) << contents.error().text;
    std::vector<std::string> names;
    const BundleFile* carried = nullptr;
    for (const BundleFile& file : contents.value().files) {
        names.push_back(file.name);
        if (file.name == bundleVarsName)
            carried = &file;
    }
    // The name that starts with a dot sorts first. vars.yaml travels as a file of its own, and its
    // n: from-project is not repeated in the carried layers.
    EXPECT_EQ(names, (std::vector<std::string>{".morl-vars.yaml", "a.yaml", "vars.yaml"}));
    // Guards the dereference below. The key "n" appears there in quotes; a YAML 1.1 reader may
    // take a plain n for a boolean.
    ASSERT_NE(carried, nullptr);
    // --var's layer is tagged: it stays over every other layer there, as it is here.
    EXPECT_EQ(*carried->bytes, "---\nm: 2\n--- !var\n\"n\": from-var\n");

    // Unpacked on the other side, the same variables give the same documents.
    TempDir remote;
    ASSERT_TRUE(morl::testing::unpackBundle(contents.value().files, remote.path()));
    // Names only a.yaml and gives the project's name and directory by hand; sourceDir says where
    // the files really lie, since /p is not where they were unpacked.
    ProjectArgs there{{remote / "unpacked/a.yaml"}, std::string("site"), std::string("/p")};
    there.sourceDir = remote / "unpacked";
    there.allowUnknownKinds = true;
    there.varsFiles = {remote / "unpacked/.morl-vars.yaml"};
    Result<Project> again = collectProject(there);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(readProject(again.value()).ok());
    // The unpacked vars.yaml says from-project and the carried --var layer says from-var; the ID
    // shows that the carried one is applied later, as on the sending side.
    EXPECT_EQ(again.value().documents()[0]->ID, "from-var");
}

TEST_F(ProjectRenderTest, ABundleWithoutVariablesHasNoVariablesEntry) {
    dir.write("site/a.yaml", "kind: k\nid: a\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok());
    Result<BundleContents> contents = bundleFiles(project.value());
    ASSERT_TRUE(contents.ok());
    // No vars.yaml, extra file or assignment is in play, so there is no layer to carry and
    // .morl-vars.yaml must not appear even as an empty file.
    ASSERT_EQ(contents.value().files.size(), 1u);
    EXPECT_EQ(contents.value().files[0].name, "a.yaml");
}

} // namespace
} // namespace morl::client
