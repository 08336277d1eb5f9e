// What the client refuses in the shipped kinds' fields before anything is sent: a mode that
// YAML reads as a decimal number, and a source that leaves the project directory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/project/document_checks.h"
#include "client/project/project.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

// The problems readProject finds in one file of content, in a project at dir.
std::string problemsOf(const TempDir& dir, const std::string& content) {
    std::string path = dir.write("project/docs.yaml", content);
    client::Project project{"p", dir / "project", {client::InputFile{path, {}, {}, {}}}};
    Result<void> problems = client::readProject(project);
    return problems ? "" : problems.error().text;
}

TEST(DocumentChecksTest, ModesThatAreNotPermissionBitsAreRefusedWithTheirQuotedForm) {
    TempDir dir;
    const std::string file = dir / "project/docs.yaml";
    const struct {
        const char* mode;
        const char* kind;
        std::string problem; // empty: accepted
    } cases[] = {
        {"755", "file",
         ":3: document 1: mode: 755 is read as the decimal number 755, not as permission bits; "
         "write mode: \"0755\""},
        {"644", "directory",
         ":3: document 1: mode: 644 is read as the decimal number 644, not as permission bits; "
         "write mode: \"0644\""},
        {"2755", "directory",
         ":3: document 1: mode: 2755 is read as the decimal number 2755, not as permission "
         "bits; write mode: \"2755\""},
        {"0755", "file", ""},
        {"\"755\"", "file", ""},
        {"'0644'", "directory", ""},
        {"0o750", "file", ""},
        {"0", "file", ""},
        {"!!int 755", "file", ""}, // tagged: the writer meant the number
        {"755", "service", ""},    // not a shipped kind: its mode is its own business
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.mode);
        std::string content = std::string("kind: ") + c.kind + "\nid: a\nmode: " + c.mode +
                              "\npath: /srv/x\ncontent: x\n";
        std::string problems = problemsOf(dir, content);
        EXPECT_EQ(problems, c.problem.empty() ? "" : file + c.problem);
    }
}

TEST(DocumentChecksTest, SourcesMustStayInsideTheProject) {
    TempDir dir;
    dir.write("project/in/banner", "x");
    dir.write("outside", "secret");
    std::filesystem::create_symlink(dir / "outside", dir / "project/out-link");
    std::filesystem::create_symlink("in/banner", dir / "project/in-link");
    const std::string file = dir / "project/docs.yaml";
    const std::string pwd = dir / "project";
    const struct {
        const char* source;
        std::string problem; // empty: accepted
    } cases[] = {
        {"in/banner", ""},
        {"in-link", ""},
        {"in/../in/banner", ""},
        {"not/yet/there", ""}, // the kind reports a missing source itself
        {"../outside",
         ":4: document 1: source ../outside leads outside the project directory " + pwd},
        {"in/../../outside",
         ":4: document 1: source in/../../outside leads outside the project directory " + pwd},
        {"/etc/passwd",
         ":4: document 1: source /etc/passwd must be relative to the project directory " + pwd},
        {"out-link", ":4: document 1: source out-link leads outside the project directory " + pwd +
                         " (through a symbolic link, to " + (dir / "outside") + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string content =
            std::string("kind: file\nid: a\npath: /srv/x\nsource: ") + c.source + "\n";
        EXPECT_EQ(problemsOf(dir, content), c.problem.empty() ? "" : file + c.problem);
    }
}

// apply and plan both refuse, name the file and the line, and send nothing (no daemon is
// needed to show it: nothing is ever sent).
TEST(DocumentChecksTest, ApplyAndPlanRefuseBeforeSending) {
    TempDir dir;
    std::string path = dir.write("web/site.yaml", "kind: directory\nid: d\npath: /srv/www\n"
                                                  "---\nkind: file\nid: f\npath: /srv/www/i\n"
                                                  "content: x\nmode: 644\n");
    for (const char* command : {"apply", "plan"}) {
        SCOPED_TRACE(command);
        ProcessResult r = runProcess({MORL_BINARY, command, dir / "web"});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(path + ":9: document 2: mode: 644 is read as the decimal number "
                                    "644, not as permission bits; write mode: \"0644\""),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
} // namespace morl::testing
