// morl kinds and morl schema, from the kinds' own field tables: what a user reads of each kind,
// and the schema a YAML editor takes, checked by Debian's JSON Schema validator (the shipped
// examples' documents pass it, mistakes fail it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;

// Validates every document of the YAML stream in argv[2] against the schema in argv[1]; one
// line per error, exit status 1 when there is any.
const char* validator = R"(
import json, sys, yaml, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft7Validator.check_schema(schema)
check = jsonschema.Draft7Validator(schema)
errors = 0
for doc in yaml.safe_load_all(open(sys.argv[2])):
    for error in check.iter_errors(doc):
        errors += 1
        print(doc.get("id"), list(error.absolute_path), error.message)
sys.exit(1 if errors else 0)
)";

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessResult schema = runProcess({MORL_BINARY, "schema"}, {kinds});
        ASSERT_EQ(schema.status, 0) << schema.err;
        schemaPath = dir.write("schema.json", schema.out);
    }

    ProcessResult validate(const std::string& documents) {
        std::string path = dir.write("documents.yaml", documents);
        return runProcess({"/usr/bin/python3", "-c", validator, schemaPath, path});
    }

    const std::string kinds = "MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR;
    TempDir dir;
    std::string schemaPath;
};

TEST_F(SchemaTest, TheShippedExamplesPass) {
    std::string all;
    int projects = 0;
    for (const auto& entry : fs::directory_iterator(MORL_SOURCE_DIR "/examples/projects")) {
        SCOPED_TRACE(entry.path().string());
        ++projects;
        // Rendered as they are sent; morl fmt checks them against the same tables.
        ProcessResult rendered =
            runProcess({MORL_BINARY, "fmt", entry.path().string() + "/"}, {kinds});
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        all += (all.empty() ? "" : "---\n") + rendered.out;
    }
    EXPECT_GE(projects, 2);
    ProcessResult checked = validate(all);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(SchemaTest, MistakesFailIt) {
    const struct {
        const char* document; // its id is added
        const char* error;
    } cases[] = {
        {"kind: file\npath: /x\ncontent: x\nmdoe: \"0644\"\n",
         "Additional properties are not allowed ('mdoe' was unexpected)"},
        {"kind: file\ncontent: x\n", "'path' is a required property"},
        {"kind: file\npath: /x\ncontent: x\nsource: y\n", "is valid under each of"},
        {"kind: service\nname: x\nstate: runing\n", "'runing' is not one of"},
        {"kind: directory\npath: etc/x\n", "does not match"},
        {"kind: command\nrun: [x]\n", "is not valid under any of the given schemas"},
        {"{}\n", "'kind' is a required property"},
    };
    // One stream, each case a document with its number as id; a kind of one's own, without a
    // table, is no mistake.
    std::string all = "kind: note\nid: fine\ntext: hello\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string doc = cases[i].document;
        doc = doc == "{}\n" ? "id: case" + std::to_string(i) + "\n"
                            : doc.insert(doc.find('\n') + 1, "id: case" + std::to_string(i) + "\n");
        all += "---\n" + doc;
    }
    ProcessResult checked = validate(all);
    EXPECT_EQ(checked.status, 1) << checked.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].document);
        std::string line = "case" + std::to_string(i) + " ";
        std::size_t at = checked.out.find(line);
        ASSERT_NE(at, std::string::npos) << checked.out;
        std::string rest = checked.out.substr(at, checked.out.find("\ncase", at) - at);
        EXPECT_NE(rest.find(cases[i].error), std::string::npos) << rest;
    }
    EXPECT_EQ(checked.out.find("fine "), std::string::npos) << checked.out;
}

TEST(KindsTest, EachKindWithOneLineAndAKindWithItsFields) {
    const std::string kinds = "MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR;
    ProcessResult all = runProcess({MORL_BINARY, "kinds"}, {kinds});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const char* kind :
         {"command", "directory", "file", "group", "line", "package", "service", "symlink", "user"})
        EXPECT_NE(("\n" + all.out).find(std::string("\n") + kind + " "), std::string::npos)
            << kind << " in\n"
            << all.out;
    EXPECT_TRUE(all.out.starts_with("command    a command run once")) << all.out;

    ProcessResult service = runProcess({MORL_BINARY, "kinds", "service"}, {kinds});
    EXPECT_EQ(service.status, 0) << service.err;
    EXPECT_TRUE(service.out.starts_with("service: a systemd unit")) << service.out;
    EXPECT_NE(service.out.find("FIELD      TYPE                REQUIRED  DEFAULT        MEANING\n"
                               "name       text                yes                      the unit"),
              std::string::npos)
        << service.out;
    EXPECT_NE(service.out.find("\nstate      running or stopped  no        left as it is  "),
              std::string::npos)
        << service.out;
    // The client's own field of the file kind is there, in the group it belongs to.
    ProcessResult file = runProcess({MORL_BINARY, "kinds", "file"}, {kinds});
    EXPECT_NE(file.out.find("\ntemplate "), std::string::npos) << file.out;
    EXPECT_NE(file.out.find("Give exactly one of content, source or template."), std::string::npos)
        << file.out;

    ProcessResult typo = runProcess({MORL_BINARY, "kinds", "fiel"}, {kinds});
    EXPECT_EQ(typo.status, 1);
    EXPECT_EQ(typo.err,
              "morl: kind fiel: no such kind is installed here (did you mean \"file\"?)\n");
}

} // namespace
} // namespace morl::testing
