// Secrets: variables from secrets.yaml and --secrets-file layer like others and stay marked
// whichever layer gives their value; a document's top-level fields that receive one are listed
// in its "sensitive" field; the client never shows their values, and a fleet run carries them
// in their place.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/project/project.h"
#include "client/project/sensitive.h"
#include "client/project/variables.h"
#include "documents/yaml/emitter.h"
#include "support/fixture_project.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

using morl::testing::fixtureTables;
using morl::testing::ProcessResult;
using morl::testing::runProcess;
using morl::testing::TempDir;

// Rendering the whole mapping at indent 0 lets one string comparison check names, nesting and
// values together. The expected texts have the names sorted: db is written with user first and
// comes back with password first.
std::string written(const yaml::Mapping& mapping) {
    std::string out;
    yaml::appendEntries(out, mapping, 0);
    return out;
}

// The layers disagree, and the value that survives shows their order. token is from-project, then
// from-vars-file, then abcd, and ends as from-command-line. pin is 99 in the vars file and 12 in
// secrets.yaml, so secrets win over vars files. db is merged name by name: user stays app while
// password is replaced.
TEST(SecretsTest, LayerOverVarsFilesUnderVarAndStayMarked) {
    TempDir dir;
    dir.write("site/vars.yaml", "db: {user: app, password: plain}\ntoken: from-project\n");
    dir.write("site/secrets.yaml", "db: {password: s3cret-pw}\ntoken: abcd\npin: 12\n");
    dir.write("extra.yaml", "token: from-vars-file\npin: 99\n");
    // Each YAML document in a file is a layer of its own, so the second api replaces the first.
    dir.write("more-secrets.yaml", "api: key-123456\n---\napi: key-654321\n");
    VariableSources sources{
        dir / "site/vars.yaml", {dir / "extra.yaml"}, {"token=from-command-line"}};
    sources.projectSecrets = dir / "site/secrets.yaml";
    sources.secretFiles = {dir / "more-secrets.yaml"};
    Result<Variables> vars = loadVariables(sources);
    ASSERT_TRUE(vars.ok()) << vars.error().text;
    EXPECT_EQ(written(vars.value().values), "api: key-654321\n"
                                            "db:\n    password: s3cret-pw\n    user: app\n"
                                            "pin: 12\n"
                                            "token: from-command-line\n");
    // A name a secrets layer defines is a secret, whatever layer gave its value; its neighbours
    // in a mapping are not.
    EXPECT_EQ(vars.value().sensitivePaths,
              (std::vector<VariablePath>{{"api"}, {"db", "password"}, {"pin"}, {"token"}}));
    // The values come longest first: 17, 10, 9 and 2 bytes. Values that lost, such as abcd and
    // key-123456, are absent. The two-byte 12 is kept at this level; the length limit applies to
    // the project's list, tested further down.
    EXPECT_EQ(vars.value().sensitiveValues,
              (std::vector<std::string>{"from-command-line", "key-654321", "s3cret-pw", "12"}));
}

TEST(SecretsTest, AFleetRunCarriesThemInTheirPlace) {
    // The host reads the bundle's vars.yaml and secrets.yaml, and what the client carried.
    TempDir dir;
    dir.write("site/vars.yaml", "a: 1\n");
    dir.write("site/secrets.yaml", "pw: from-secrets-yaml\nkey: project-key\n");
    dir.write("s.yaml", "key: from-secrets-file\n");
    VariableSources sources{dir / "site/vars.yaml", {}, {"x=1"}};
    sources.projectSecrets = dir / "site/secrets.yaml";
    sources.secretFiles = {dir / "s.yaml"};
    // The inventory layer is given as a mapping, not as a file. Its pw beats the one in
    // secrets.yaml and ends as host-pw.
    sources.inventory = {
        yaml::Mapping{{yaml::Value(std::string("pw")), yaml::Value(std::string("host-pw"))}}};
    Result<Variables> here = loadVariables(sources);
    ASSERT_TRUE(here.ok()) << here.error().text;
    EXPECT_EQ(written(here.value().values), "a: 1\nkey: from-secrets-file\npw: host-pw\nx: 1\n");

    // This load has no command line, inventory or secrets file, so x, host-pw and
    // from-secrets-file can reach it through the carried text alone.
    VariableSources there{
        dir / "site/vars.yaml", {dir.write("carried.yaml", here.value().carried)}, {}};
    there.projectSecrets = dir / "site/secrets.yaml";
    // An ordinary vars file loses to secrets.yaml, as pin 99 lost to 12 in the test above. The
    // carried one must not, or pw would fall back to from-secrets-yaml and key to project-key.
    Result<Variables> remote = loadVariables(there);
    ASSERT_TRUE(remote.ok()) << remote.error().text;
    // secrets.yaml is not read again over the host's own value.
    EXPECT_EQ(written(remote.value().values), written(here.value().values));
    // Equal values are not enough: a name that lost its mark on the way would no longer count as a
    // secret on the host.
    EXPECT_EQ(remote.value().sensitivePaths, here.value().sensitivePaths);
    EXPECT_EQ(remote.value().sensitiveValues, here.value().sensitiveValues);
}

// The tag has its last two letters swapped. Refusing it, with file and line, keeps pw from being
// loaded as a plain variable that nothing hides.
TEST(SecretsTest, AMistypedLayerTagIsRefused) {
    TempDir dir;
    dir.write("v.yaml", "--- !secrte\npw: x\n");
    Result<Variables> vars = loadVariables({"", {dir / "v.yaml"}, {}});
    ASSERT_FALSE(vars.ok());
    EXPECT_NE(vars.error().text.find("v.yaml:1: a layer may be tagged !secret"), std::string::npos)
        << vars.error().text;
}

// ---- documents ------------------------------------------------------------------------

class SensitiveProjectTest : public morl::testing::FixtureTablesTest {
protected:
    // Reads what the test has put under site so far, so the files must be written before this
    // call.
    Result<Project> read() {
        ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
        args.allowUnknownKinds = true;
        return morl::testing::readFixtureProject(args, dir / "entities");
    }

    // The "sensitive" list of each document, as one text.
    static std::vector<std::string> listsOf(const Project& project) {
        // An entry is the id, a colon and the fields joined by commas, such as
        // templated:content,mode. A document without marked fields still gives an entry, plain:,
        // so a missing mark differs from a missing document.
        std::vector<std::string> out;
        for (const Document* doc : project.documents()) {
            std::string list;
            for (const std::string& field : sensitiveFieldsOf(*doc))
                list += (list.empty() ? "" : ",") + field;
            out.push_back(doc->ID + ":" + list);
        }
        return out;
    }

    // gtest builds a new fixture object for each test, so no test sees the files of another.
    TempDir dir;
};

TEST_F(SensitiveProjectTest, FieldsThatReceiveASecretAreListed) {
    // short has two bytes. It still marks the field that receives it, but it is left out of the
    // values hidden in printed lines.
    dir.write("site/secrets.yaml", "pw: hunter22\nkeys: [k1-aaaa, k2-bbbb]\nshort: ab\n");
    dir.write("site/vars.yaml", "name: web\nplain: [p1, p2]\n");
    // The section repeats its text for each item of keys, so the secrets reach content although
    // the document itself names no secret.
    dir.write("site/templates/app.conf", "user {{name}}\n{{#keys}}key {{.}}\n{{/keys}}");
    // Each secret arrives by a different route: inside a string, through a template file, as one
    // list item, within a mapping, or as a whole list. The mark covers the whole top-level field,
    // so one secret argument marks run. The document templated brings its own list, and mode stays
    // in it beside the content that was found.
    dir.write("site/a.yaml",
              "kind: file\nid: text\npath: /etc/{{name}}\ncontent: \"password={{pw}}\"\n"
              "---\nkind: file\nid: templated\npath: /etc/app.conf\n"
              "template: templates/app.conf\nsensitive: [mode]\nmode: \"0600\"\n"
              "---\nkind: command\nid: argument\nrun: [/usr/bin/setpw, \"{{name}}\", "
              "\"{{pw}}\"]\ncreates: /x\nenvironment: {USER: \"{{name}}\"}\n"
              "---\nkind: command\nid: nested\nrun: [/bin/true]\ncreates: /x\n"
              "environment: {PW: \"{{#short}}{{.}}{{/short}}\"}\n"
              "---\nkind: user\nid: whole\nname: app\ngroups: \"{{keys}}\"\n"
              "---\nkind: user\nid: plain\nname: app\ngroups: \"{{plain}}\"\n"
              "home: /home/{{name}}\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    EXPECT_EQ(listsOf(project.value()),
              (std::vector<std::string>{"text:content", "templated:content,mode", "argument:run",
                                        "nested:environment", "whole:groups", "plain:"}));
    // What the client hides in the lines it prints: no value shorter than 4 bytes.
    EXPECT_EQ(project.value().sensitiveValues,
              (std::vector<std::string>{"hunter22", "k1-aaaa", "k2-bbbb"}));
    // The list is sent to the daemon: the kinds hide those values too.
    const Document& text = *project.value().documents()[0];
    EXPECT_NE(project.value().files[0].chunk.find("sensitive:\n    - content\n"), std::string::npos)
        << project.value().files[0].chunk;
    // The hash is taken over the real values, not the masked form, in which two different
    // passwords would look the same.
    EXPECT_EQ(text.Hash, hashDoc(normalisedForm(text)));
    // Printed, the values of those fields are not there.
    std::string shown = normalisedForm(maskedDocument(text));
    EXPECT_NE(shown.find("content: (sensitive)\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("path: /etc/web\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter22"), std::string::npos) << shown;
}

TEST_F(SensitiveProjectTest, ASecretNeverGoesWhereEveryLineShowsIt) {
    dir.write("site/secrets.yaml", "pw: hunter22\n");
    dir.write("site/a.yaml", "kind: file\nid: \"x-{{pw}}\"\npath: /x\ncontent: x\n---\n"
                             "kind: file\nid: b\npath: /x\ncontent: x\n"
                             "annotations: {triggers: [\"{{pw}}\"]}\n");
    Result<Project> project = read();
    ASSERT_FALSE(project.ok());
    const std::string why = "a secret cannot go into a document's kind, id or annotations, "
                            "which every line about it shows";
    EXPECT_EQ(project.error().text,
              dir / "site/a.yaml" + ":2:5: " + why + "\n" + dir / "site/a.yaml" + ":10:26: " + why);
}

TEST_F(SensitiveProjectTest, AKindWithoutTheFieldIsSentUnmarkedAndSaidSo) {
    dir.write("site/secrets.yaml", "pw: hunter22\n");
    dir.write("site/a.yaml", "kind: service\nid: s\nname: \"{{pw}}\"\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    // The missing field is no error: the read succeeds, the list stays empty, and the note is what
    // tells the user.
    EXPECT_TRUE(sensitiveFieldsOf(*project.value().documents()[0]).empty());
    EXPECT_EQ(project.value().notes,
              (std::vector<std::string>{
                  "note: kind service has no field \"sensitive\" here: secrets in its documents "
                  "are sent without marking the fields that hold them"}));
}

TEST_F(SensitiveProjectTest, FmtShowsNoSecretAndReadsVariablesFromStandardInput) {
    dir.write("site/a.yaml", "kind: file\nid: a\npath: /etc/{{name}}\ncontent: \"{{pw}}\"\n");
    std::string secrets = dir.write("pw.yaml", "pw: hunter22\n");
    // fmt is given a single file. name comes through standard input and pw from a file, so one
    // output shows how each kind of variable is printed.
    ProcessResult r = runProcess(
        {MORL_BINARY, "fmt", "--vars-file", "-", "--secrets-file", secrets, dir / "site/a.yaml"},
        {"MORL_KINDS_PATH=" + fixtureTables}, "name: from-stdin\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The output has empty annotations and a sensitive list that the source does not contain. The
    // secret is replaced, while from-stdin, an ordinary variable, is shown.
    EXPECT_EQ(r.out, "kind: file\nid: a\nannotations:\n    pwd: \"\"\n    triggers: []\n"
                     "    blocks: []\ncontent: (sensitive)\npath: /etc/from-stdin\n"
                     "sensitive:\n    - content\n");

    // Standard input is one stream: it cannot be two files.
    r = runProcess(
        {MORL_BINARY, "fmt", "--vars-file", "-", "--secrets-file", "-", dir / "site/a.yaml"},
        {"MORL_KINDS_PATH=" + fixtureTables}, "name: x\n");
    // The second reader would find the stream used up, so the call is refused with 2, the usual
    // status for bad input.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard input (-) can be read once only"), std::string::npos) << r.err;
}

} // namespace
} // namespace morl::client
