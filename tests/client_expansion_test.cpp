// Documents that stand for others: "when" keeps a document only where a variable or fact says
// so, "each" makes one copy per item of a list with {{item}} and {{index}}, and a value that is
// one tag takes a list or mapping whole. The daemon receives plain documents only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/project/facts.h"
#include "client/project/project.h"
#include "support/fixture_project.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

using morl::testing::fixtureTables;
using morl::testing::ProcessResult;
using morl::testing::runProcess;
using morl::testing::TempDir;

class ExpansionTest : public morl::testing::FixtureTablesTest {
protected:
    // The project site/ with vars.yaml and a.yaml read; its problems in error.
    Result<Project> read(const std::string& vars, const std::string& documents) {
        // Both files are written anew on each call, so a test can loop over many cases with the
        // same directory and the line numbers in the messages always count from the top of that
        // case's document.
        dir.write("site/vars.yaml", vars);
        dir.write("site/a.yaml", documents);
        return morl::testing::readFixtureProject({{dir / "site"}, std::nullopt, std::nullopt},
                                                 dir / "entities");
    }

    // Ids come in the order of documents(), and callers compare the whole list, so a copy that is
    // missing, doubled or out of place fails the test.
    static std::vector<std::string> idsOf(const Project& project) {
        std::vector<std::string> ids;
        for (const Document* doc : project.documents())
            ids.push_back(doc->ID);
        return ids;
    }

    // What the daemon receives.
    static std::string sent(const Project& project) {
        // Callers search this text for a bare word such as "when" or "each", so no id, name or
        // value that survives expansion in their documents may contain that word.
        std::string out;
        for (const InputFile& file : project.files)
            out += file.chunk;
        return out;
    }

    TempDir dir;
};

TEST_F(ExpansionTest, ConditionsKeepADocumentOnlyWhenTheyHold) {
    // The operating system's id is taken from the machine the test runs on, so the two facts.os.id
    // documents below give the same result on any distribution.
    const std::string os = gatherFacts().osID;
    // A name alone is tested for truth: false, 0, null, an empty text and an empty list drop the
    // document, while 3, a text and a filled list or mapping keep it. Comparisons are made as
    // text, so the number 3 equals "3" and the boolean true equals "true". Quotes around the right
    // side and spaces around the operator do not count.
    const struct {
        const char* when;
        bool kept;
    } cases[] = {
        {"yes", true},          {"no", false},           {"text", true},
        {"empty", false},       {"zero", false},         {"three", true},
        {"none", false},        {"list", true},          {"nolist", false},
        {"map", true},          {"db.on", true},         {"name == web", true},
        {"name != web", false}, {"name == 'web'", true}, {"three == 3", true},
        {"yes == true", true},  {"name==db", false},     {"empty == ''", true},
    };
    std::string documents;
    // A case's position becomes its id, so a wrong result points back to its row: "yes" is c0,
    // "no" is c1 and "name == web" is c11. The closing separator lets the next document follow
    // directly.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        documents += "kind: service\nid: c" + std::to_string(i) + "\nname: x\n" +
                     "annotations: {when: \"" + cases[i].when + "\"}\n---\n";
    documents += "kind: service\nid: same-os\nname: x\nannotations: {when: facts.os.id == " + os +
                 "}\n---\nkind: service\nid: other-os\nname: x\n"
                 "annotations: {when: facts.os.id != " +
                 os + "}\n";
    Result<Project> project =
        read("yes: true\nno: false\ntext: x\nempty: \"\"\nzero: 0\nthree: 3\nnone: null\n"
             "list: [a]\nnolist: []\nmap: {a: 1}\ndb: {on: yes}\nname: web\n",
             documents);
    ASSERT_TRUE(project.ok()) << project.error().text;
    std::vector<std::string> expected;
    // The expected ids keep the order of the table because dropping a document must not reorder
    // the others: c0, c2, c5 and so on, with same-os last and other-os gone.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].kept)
            expected.push_back("c" + std::to_string(i));
    expected.push_back("same-os");
    EXPECT_EQ(idsOf(project.value()), expected);
    // The condition is the client's alone: none is sent.
    EXPECT_EQ(sent(project.value()).find("when"), std::string::npos) << sent(project.value());
}

TEST_F(ExpansionTest, LoopsMakeOneDocumentPerItem) {
    // "admin" is true for ann and cy only, which shows that "when" is judged once per item and can
    // use the item's own fields. The list nobody is empty, so its document yields no copy and no
    // error.
    Result<Project> project =
        read("users:\n  - {name: ann, groups: [adm, www], admin: true}\n"
             "  - {name: bob, groups: [], admin: false}\n"
             "  - {name: cy, groups: [www], admin: true}\n"
             "ports: [80, 443]\nnobody: []\n",
             "kind: user\nid: user-{{item.name}}\nname: \"{{item.name}}\"\n"
             "groups: \"{{item.groups}}\"\nhome: /home/{{index}}-{{item.name}}\n"
             "annotations: {each: users, triggers: [\"notify-{{item.name}}\"]}\n"
             "---\nkind: service\nid: \"admin-{{item.name}}\"\nname: x\n"
             "annotations: {each: users, when: item.admin}\n"
             "---\nkind: service\nid: port-{{item}}\nname: \"{{item}}\"\n"
             "annotations: {each: ports}\n"
             "---\nkind: service\nid: never-{{item}}\nname: x\nannotations: {each: nobody}\n");
    ASSERT_TRUE(project.ok()) << project.error().text;
    // Copies stand where their original stood, in the order of the list: three users, then two
    // admins, then two ports.
    EXPECT_EQ(idsOf(project.value()),
              (std::vector<std::string>{"user-ann", "user-bob", "user-cy", "admin-ann", "admin-cy",
                                        "port-80", "port-443"}));
    // Position 1 is bob's copy. His home, /home/2-bob, shows that {{index}} starts at 1, and his
    // empty groups stay an empty list instead of turning into text. Tags inside annotations are
    // filled in too, as notify-bob shows.
    const Document& bob = *project.value().documents()[1];
    EXPECT_EQ(normalisedForm(bob), "kind: user\nid: user-bob\nannotations:\n    pwd: \"\"\n"
                                   "    triggers:\n        - notify-bob\n    blocks: []\n"
                                   "groups: []\nhome: /home/2-bob\nname: bob\n");
    // The groups value is a single quoted tag, so the list replaces it whole and is written as a
    // list of two entries.
    const Document& ann = *project.value().documents()[0];
    EXPECT_NE(normalisedForm(ann).find("groups:\n    - adm\n    - www\n"), std::string::npos)
        << normalisedForm(ann);
    EXPECT_EQ(sent(project.value()).find("each"), std::string::npos) << sent(project.value());
    // Each copy says where it came from.
    const InputFile& file = project.value().files[0];
    // The second argument counts the documents left after expansion, from 0: 0 to 2 are the users,
    // 3 and 4 the admins without bob, and 5 is port 80. The line is that of the id field in the
    // source, and the label is the item's name, or the item itself when it is plain text.
    EXPECT_EQ(originOf(file, 1), dir / "site/a.yaml" + ":2, item 2 (bob)");
    EXPECT_EQ(originOf(file, 5), dir / "site/a.yaml" + ":14, item 1 (80)");
}

TEST_F(ExpansionTest, MistakesNameTheFileTheLineAndTheItem) {
    // "ann" stands twice in users so that even an id that uses {{item}} clashes, for items 1 and
    // 3. The people have a name but no nick, for the case of an undefined field.
    const std::string vars = "users: [ann, bob, ann]\nsite: {a: 1}\nname: web\n"
                             "people: [{name: ann}, {name: bob}]\n";
    // Column 21 is where the value starts after "annotations: {each: " or "annotations: {when: ".
    // An id clash gives a line without a column, and names both copies.
    const struct {
        const char* what;
        const char* document;
        const char* problem; // after "a.yaml:"
    } cases[] = {
        {"an each over a missing variable",
         "kind: service\nid: a\nname: x\nannotations: {each: missing}\n",
         "4:21: each: variable missing is not defined"},
        {"an each over a mapping", "kind: service\nid: a\nname: x\nannotations: {each: site}\n",
         "4:21: each: site is a mapping, not a list"},
        {"an each over a text", "kind: service\nid: a\nname: x\nannotations: {each: name}\n",
         "4:21: each: name is a text, not a list"},
        {"ids the same for two items",
         "kind: service\nid: user-{{item}}\nname: x\nannotations: {each: users}\n",
         "2, item 1 (ann) and {a}:2, item 3 (ann) (the id of a document with \"each\" must use "
         "{{item}})"},
        {"an id that does not use the item",
         "kind: service\nid: one\nname: x\nannotations: {each: people}\n",
         "2, item 1 (ann) and {a}:2, item 2 (bob) (the id of a document with \"each\" must use "
         "{{item}})"},
        {"an undefined field of an item",
         "kind: service\nid: u-{{item.name}}\nname: \"{{item.nick}}\"\n"
         "annotations: {each: people}\n",
         "3:8: item 1 (ann): variable item.nick is not defined"},
        {"a when of an unknown form",
         "kind: service\nid: a\nname: x\nannotations: {when: \"name > 3\"}\n",
         "4:21: when: name > 3: the forms are NAME, NAME == TEXT and NAME != TEXT"},
        {"a when of two tests",
         "kind: service\nid: a\nname: x\nannotations: {when: \"name == a == b\"}\n",
         "4:21: when: name == a == b: the forms are NAME, NAME == TEXT and NAME != TEXT"},
        {"a when over a missing variable",
         "kind: service\nid: a\nname: x\nannotations: {when: gone}\n",
         "4:21: when: variable gone is not defined"},
        {"a when comparing a list",
         "kind: service\nid: a\nname: x\nannotations: {when: users == ann}\n",
         "4:21: when: users is a list, which == and != cannot compare with a text"},
        {"a whole value of the wrong type", "kind: user\nid: a\nname: x\ngroups: \"{{site}}\"\n",
         "4:9: groups: expected a list of one-line texts, found a mapping"},
        {"a list inside a text", "kind: user\nid: a\nname: \"x {{users}}\"\n",
         "3:10: variable users holds a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result<Project> project = read(vars, c.document);
        ASSERT_FALSE(project.ok());
        std::string expected = dir / "site/a.yaml" + ":" + c.problem;
        // {a} stands for the path of a.yaml, which is known only at run time. The loop ends
        // because the inserted path does not itself contain {a}.
        for (std::size_t at; (at = expected.find("{a}")) != std::string::npos;)
            expected.replace(at, 3, dir / "site/a.yaml");
        // A substring is enough here, since an expected text may begin in the middle of the
        // message.
        EXPECT_NE(project.error().text.find(expected), std::string::npos)
            << project.error().text << "\nexpected: " << expected;
    }
}

TEST_F(ExpansionTest, FmtShowsEachCopyWithWhereItCameFrom) {
    dir.write("site/vars.yaml", "users: [ann, bob]\n");
    dir.write("site/a.yaml", "kind: service\nid: s-{{item}}\nname: \"{{item}}\"\n"
                             "annotations: {each: users}\n");
    // Only a.yaml is named on the command line, yet users comes from the vars.yaml beside it. The
    // field tables reach the child process through its environment.
    ProcessResult r =
        runProcess({MORL_BINARY, "fmt", dir / "site/a.yaml"}, {"MORL_KINDS_PATH=" + fixtureTables});
    ASSERT_EQ(r.status, 0) << r.err;
    // The annotations are printed with their defaults, and "each" is not among them, because the
    // copies are plain documents.
    const std::string head = "annotations:\n    pwd: \"\"\n    triggers: []\n    blocks: []\n";
    EXPECT_EQ(r.out, "# " + dir / "site/a.yaml" + ":2, item 1 (ann)\nkind: service\nid: s-ann\n" +
                         head + "name: ann\n---\n# " + dir / "site/a.yaml" +
                         ":2, item 2 (bob)\nkind: service\nid: s-bob\n" + head + "name: bob\n");
}

} // namespace
} // namespace morl::client
