// The kinds' field tables: each kind refuses a field it does not know before it touches
// anything, its table as the build writes it is the JSON the client reads, and the table's
// check of a document, on its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "entities/fields.h"
#include "support/entity_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace json = boost::json;

const char* const kinds[] = {"file",    "directory", "symlink", "line",   "command",
                             "service", "user",      "group",   "package"};

// Each kind, run directly as the daemon runs it, on a document with a misspelt field beside
// fields that would otherwise make it act: it refuses, names the field and the one meant, and
// nothing below the scratch directory changes (the system kinds start no tool: the refusal
// comes first).
TEST(FieldTableTest, EveryKindRefusesAnUnknownFieldAndTouchesNothing) {
    const struct {
        const char* kind;
        const char* document;
        const char* refusal;
    } cases[] = {
        {"file", "path: '{dir}/x'\ncontent: hi\nmdoe: \"0600\"\n",
         "unknown field \"mdoe\" (did you mean \"mode\"?)"},
        {"directory", "path: '{dir}/d'\nparent: true\n",
         "unknown field \"parent\" (did you mean \"parents\"?)"},
        {"symlink", "path: '{dir}/l'\ntarget: /\ntagret: /etc\n",
         "unknown field \"tagret\" (did you mean \"target\"?)"},
        {"line", "path: '{dir}/f'\nline: hi\nmatches: ^h\n",
         "unknown field \"matches\" (did you mean \"match\"?)"},
        {"command", "run: [touch, '{dir}/ran']\ncreates: '{dir}/ran'\nenviron: {A: 1}\n",
         "unknown field \"environ\""},
        {"service", "name: morl-none.service\nstate: running\nenable: true\n",
         "unknown field \"enable\" (did you mean \"enabled\"?)"},
        {"user", "name: morl-none\nhomedir: '{dir}/home'\n", "unknown field \"homedir\""},
        {"group", "name: morl-none\nGID: 4000\n", "unknown field \"GID\" (did you mean \"gid\"?)"},
        {"package", "name: morl-none\nverison: \"1.0\"\n",
         "unknown field \"verison\" (did you mean \"version\"?)"},
    };
    for (const auto& c : cases) {
        for (const char* action : {"create", "update", "compare"}) {
            SCOPED_TRACE(std::string(c.kind) + " " + action);
            TempDir scratch;
            std::string doc = std::string("kind: ") + c.kind + "\nid: e\n" + c.document;
            for (std::size_t at; (at = doc.find("{dir}")) != std::string::npos;)
                doc.replace(at, 5, scratch.path());
            std::string path = scratch / "doc.yaml";
            DocumentFiles().write(path, doc);
            ActionOutcome outcome =
                runAction({entityPath(c.kind), action, "e", path, "", scratch.path(), {}});
            EXPECT_EQ(outcome.status, 2);
            EXPECT_EQ(outcome.output, std::string(c.kind) + " e: error: " + c.refusal + "\n");
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
                left.push_back(entry.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"doc.yaml"});
        }
    }
}

// A document that the kind applied before is still removed after the kind stopped knowing one
// of its fields: delete lets unknown fields be.
TEST(FieldTableTest, DeleteLetsAFieldItNoLongerKnowsBe) {
    TempDir scratch;
    std::string file = scratch.write("x", "hi");
    std::string doc = scratch / "doc.yaml";
    DocumentFiles().write(doc, "kind: file\nid: e\npath: '" + file + "'\ncontent: hi\nsize: 2\n");
    ActionOutcome outcome = runAction({entityPath("file"), "delete", "e", doc, "", "", {}});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "file " + file + ": removed\n");
}

json::value table(const std::string& kind) {
    return json::parse(readFile(std::string(MORL_KIND_TABLES_DIR) + "/" + kind + ".json"));
}

// What the build writes for each kind is what the kind prints, in the agreed format: every
// field with a name, a known type, whether it is required and a one-line summary; words for
// a word; groups naming fields of the table; kind, id and annotations no fields.
TEST(FieldTableTest, TheBuildWritesEachKindsTableInTheAgreedFormat) {
    const std::set<std::string> types = {"text",    "content", "integer", "boolean", "texts",
                                         "command", "mode",    "path",    "source",  "user",
                                         "group",   "word",    "mapping"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        ProcessResult printed = runProcess({entityPath(kind), "--fields"});
        EXPECT_EQ(printed.status, 0) << printed.err;
        json::value written = table(kind);
        EXPECT_EQ(json::parse(printed.out), written);
        const json::object& t = written.as_object();
        EXPECT_EQ(t.at("kind"), json::value(kind));
        EXPECT_FALSE(t.at("summary").as_string().empty());
        std::set<std::string> names;
        for (const json::value& f : t.at("fields").as_array()) {
            const json::object& field = f.as_object();
            std::string name(field.at("name").as_string());
            SCOPED_TRACE(name);
            EXPECT_TRUE(names.insert(name).second) << "named twice";
            EXPECT_TRUE(name != "kind" && name != "id" && name != "annotations");
            std::string type(field.at("type").as_string());
            EXPECT_TRUE(types.count(type)) << type;
            EXPECT_TRUE(field.at("required").is_bool());
            std::string summary(field.at("summary").as_string());
            EXPECT_FALSE(summary.empty());
            EXPECT_EQ(summary.find('\n'), std::string::npos);
            EXPECT_EQ(field.contains("words"), type == "word");
            if (field.contains("default")) {
                EXPECT_FALSE(field.at("required").as_bool());
            }
        }
        for (const char* key : {"exactly_one_of", "at_least_one_of"}) {
            if (!t.contains(key))
                continue;
            for (const json::value& group : t.at(key).as_array()) {
                EXPECT_GE(group.as_array().size(), 2u);
                for (const json::value& name : group.as_array())
                    EXPECT_TRUE(names.count(std::string(name.as_string()))) << name;
            }
        }
    }
}

// Every kind takes the names of its secret fields, in one field of one meaning.
TEST(FieldTableTest, EveryKindTakesItsSensitiveFields) {
    std::optional<json::value> first;
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        json::value written = table(kind);
        json::value sensitive;
        for (const json::value& f : written.as_object().at("fields").as_array())
            if (f.as_object().at("name") == "sensitive")
                sensitive = f;
        ASSERT_TRUE(sensitive.is_object());
        EXPECT_EQ(sensitive.as_object().at("type"), "texts");
        EXPECT_EQ(sensitive.as_object().at("required"), false);
        if (!first)
            first = sensitive;
        EXPECT_EQ(sensitive, *first);
    }
}

// The manual page's lists of fields are the tables': every field of every kind is there, with
// its summary.
TEST(FieldTableTest, TheManualPageListsEveryFieldOfTheTables) {
    std::string page = readFile(std::string(MORL_BUILD_DIR) + "/packaging/morl-entities.7");
    EXPECT_EQ(page.find("fields: "), std::string::npos) << "a list was left unfilled";
    for (const char* kind : kinds) {
        std::size_t section = page.find(std::string("\n.SS ") + kind + "\n");
        ASSERT_NE(section, std::string::npos) << kind;
        json::value fields = table(kind);
        for (const json::value& f : fields.at("fields").as_array()) {
            std::string name(f.at("name").as_string());
            EXPECT_NE(page.find("\n.B " + name + "\n", section), std::string::npos)
                << kind << " " << name;
        }
    }
}

// The check itself, on a small table of every type.
const std::string_view states[] = {"running", "stopped"};
const std::string_view either[] = {"run", "shell"};
const std::string_view guards[] = {"creates", "unless"};
const entity::FieldRule rules[] = {
    {.name = "path", .type = entity::FieldType::path, .required = true},
    {.name = "mode", .type = entity::FieldType::mode},
    {.name = "count", .type = entity::FieldType::integer, .minimum = 0, .maximum = 10},
    {.name = "on", .type = entity::FieldType::boolean},
    {.name = "names", .type = entity::FieldType::texts},
    {.name = "state", .type = entity::FieldType::word, .words = states},
    {.name = "env", .type = entity::FieldType::mapping},
    {.name = "run", .type = entity::FieldType::command},
    {.name = "shell", .type = entity::FieldType::content},
    {.name = "creates", .type = entity::FieldType::path},
    {.name = "unless", .type = entity::FieldType::command},
    {.name = "owner", .type = entity::FieldType::user},
};
const entity::FieldGroup exactly[] = {{either}};
const entity::FieldGroup atLeast[] = {{guards}};
const entity::KindTable sample{"sample", "a sample", rules, exactly, atLeast};

TEST(FieldTableTest, ChecksEveryTypeAndGroup) {
    const std::string ok = "kind: sample\nid: e\npath: /x\nrun: [a]\ncreates: /y\n";
    const struct {
        const char* extra; // replaces the ok document's fields when it starts with "!"
        const char* error; // empty: accepted
    } cases[] = {
        {"mode: \"0644\"\ncount: 10\non: true\nnames: [a, b]\nstate: stopped\nenv: {A: 1}\n", ""},
        {"mdoe: \"0644\"\n", "unknown field \"mdoe\" (did you mean \"mode\"?)"},
        {"Path: /z\n", "unknown field \"Path\" (did you mean \"path\"?)"},
        {"xyz: 1\n", "unknown field \"xyz\""},
        {"!kind: sample\nid: e\nrun: [a]\ncreates: /y\n", "missing field \"path\""},
        {"mode: \"0690\"\n", "field \"mode\" must be permission bits written in octal such "
                             "as \"0644\", not \"0690\""},
        {"count: 11\n", "field \"count\" must be a number from 0 to 10"},
        {"count: \"1\"\n", "field \"count\" must be a number from 0 to 10"},
        {"on: yes\n", "field \"on\" must be true or false, not text"},
        {"names: a\n", "field \"names\" must be a list of texts"},
        {"names: [a, [b]]\n", "field \"names\" must be a list of texts"},
        {"state: runing\n", "field \"state\" must be \"running\" or \"stopped\", not \"runing\""},
        {"env: [A]\n", "field \"env\" must be a mapping of names to values"},
        {"env: {1A: x}\n", "field \"env\": names must be letters, digits and \"_\""},
        {"owner: morl-no-such-user\n",
         "field \"owner\" names no user of this machine: \"morl-no-such-user\""},
        {"shell: x\n", "give either \"run\" or \"shell\", not both"},
        {"!kind: sample\nid: e\npath: /x\ncreates: /y\n", "missing field \"run\" (or \"shell\")"},
        {"!kind: sample\nid: e\npath: /x\nrun: [a]\n",
         "give at least one of \"creates\", \"unless\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        std::string yaml = c.extra[0] == '!' ? std::string(c.extra + 1) : ok + c.extra;
        DocumentReader reader(yaml);
        auto doc = reader.read();
        ASSERT_TRUE(doc && doc.value());
        Result<entity::Fields> fields = entity::checkFields(*doc.value(), sample);
        EXPECT_EQ(fields ? std::string() : fields.error().text, c.error);
    }
}

// A delete checks no unknown fields and looks up no accounts, which may be gone.
TEST(FieldTableTest, ADeleteNeedsLess) {
    DocumentReader reader("kind: sample\nid: e\npath: /x\nrun: [a]\ncreates: /y\nxyz: 1\n"
                          "owner: morl-no-such-user\n");
    auto doc = reader.read();
    ASSERT_TRUE(doc && doc.value());
    EXPECT_FALSE(entity::checkFields(*doc.value(), sample));
    Result<entity::Fields> fields =
        entity::checkFields(*doc.value(), sample, entity::Check::forDelete);
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(fields.value().text("owner"), "morl-no-such-user");
}

} // namespace
} // namespace morl::testing
