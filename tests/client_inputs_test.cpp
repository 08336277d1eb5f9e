// The client's own inputs are bounded: a project file, vars.yaml, a vars file, an inventory
// and a template must each be a regular file of at most 64 MiB (a FIFO is refused without
// waiting on it, a device also through a link), aliases in variables expand no further than
// the document reader lets them expand, and a template's output and work are bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "client/fleet/fleet.h"
#include "client/fleet/inventory.h"
#include "client/project/input_files.h"
#include "client/project/mustache.h"
#include "client/project/project.h"
#include "client/project/templates.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

namespace fs = std::filesystem;
using morl::testing::TempDir;

// The problem with reading the project at dir/site (with --vars-file files), or "".
std::string projectProblem(const TempDir& dir, std::vector<std::string> varsFiles = {},
                           std::vector<std::string> secretFiles = {}) {
    ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
    args.varsFiles = std::move(varsFiles);
    args.secretFiles = std::move(secretFiles);
    // What is tested is the bound, not who owns /dev/zero, nor where the kinds are.
    args.allowUnsafeProject = true;
    args.allowUnknownKinds = true;
    Result<Project> project = collectProject(args);
    if (!project)
        return project.error().text;
    Result<void> read = readProject(project.value());
    return read ? "" : read.error().text;
}

std::string inventoryProblem(const std::string& path) {
    FleetOptions fleet;
    fleet.hostsFile = path;
    Result<Inventory> inventory = loadInventory(fleet);
    return inventory ? "" : inventory.error().text;
}

// What a case puts where an input file should be.
enum class Bad { fifo, zero, huge };

void make(Bad bad, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    if (bad == Bad::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (bad == Bad::zero) {
        fs::create_symlink("/dev/zero", path);
    } else {
        // A sparse file: its size alone refuses it, so nothing of it is read.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(inputMaxBytes) + 1), 0);
        ::close(fd);
    }
}

TEST(InputsTest, EveryInputIsARegularFileOfAtMost64MiB) {
    const struct {
        Bad bad;
        const char* refused; // what the message says of it
    } kinds[] = {
        {Bad::fifo, " is a FIFO, not a regular file"},
        {Bad::zero, " is a character device, not a regular file"},
        {Bad::huge, " is larger than 64 MiB, the most an input file may hold"},
    };
    const struct {
        const char* what;
        const char* bad;          // the file made bad, below the test directory
        const char* documents;    // site/a.yaml, unless it is the bad one
        bool varsFile = false;    // the bad file is given as --vars-file
        bool inventory = false;   // the bad file is read as an inventory
        bool secretsFile = false; // the bad file is given as --secrets-file
    } inputs[] = {
        {"a project file", "site/a.yaml", nullptr},
        {"vars.yaml", "site/vars.yaml", "kind: k\nid: a\n"},
        {"a vars file", "extra.yaml", "kind: k\nid: a\n", true},
        {"secrets.yaml", "site/secrets.yaml", "kind: k\nid: a\n"},
        {"a secrets file", "secrets.yaml", "kind: k\nid: a\n", false, false, true},
        {"a template", "site/t.conf", "kind: file\nid: a\npath: /x\ntemplate: t.conf\n"},
        {"a YAML inventory", "hosts.yaml", nullptr, false, true},
        {"a plain inventory", "hosts.txt", nullptr, false, true},
    };
    for (const auto& input : inputs) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(input.what) + kind.refused);
            TempDir dir;
            if (input.documents)
                dir.write("site/a.yaml", input.documents);
            make(kind.bad, dir / input.bad);
            std::vector<std::string> named = {dir / input.bad};
            std::string problem =
                input.inventory
                    ? inventoryProblem(dir / input.bad)
                    : projectProblem(dir, input.varsFile ? named : std::vector<std::string>{},
                                     input.secretsFile ? named : std::vector<std::string>{});
            // A template is opened beneath the project directory: a link to /dev leaves it.
            std::string refused = input.bad == std::string("site/t.conf") && kind.bad == Bad::zero
                                      ? " leads outside the project directory"
                                      : kind.refused;
            EXPECT_NE(problem.find(fs::path(input.bad).filename().string() + refused),
                      std::string::npos)
                << problem;
        }
    }
}

// Ten items, each an alias of the line before: 10^30 copies from 31 short lines.
std::string aliasBomb(const std::string& indent) {
    std::string text = indent + "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 30; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        text += indent + "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
        for (int j = 1; j < 10; ++j)
            text += ", " + prev;
        text += "]\n";
    }
    return text;
}

TEST(InputsTest, AliasBombsInVariablesAreRefusedAtOnce) {
    TempDir dir;
    dir.write("site/a.yaml", "kind: k\nid: a\n");
    dir.write("site/vars.yaml", aliasBomb(""));
    EXPECT_NE(projectProblem(dir).find("vars.yaml:5: the aliases expand to too much"),
              std::string::npos)
        << projectProblem(dir);

    std::string inventory =
        dir.write("hosts.yaml", "hosts:\n  web1:\n    vars:\n" + aliasBomb("      "));
    EXPECT_NE(inventoryProblem(inventory).find("hosts.yaml:8: the aliases expand to too much"),
              std::string::npos)
        << inventoryProblem(inventory);

    // What the reader lets through stays allowed: an alias used a few times.
    dir.write("site/vars.yaml", "base: &b {port: 80}\none: *b\ntwo: *b\n");
    EXPECT_EQ(projectProblem(dir), "");
}

long peakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(InputsTest, ATemplatesOutputAndWorkAreBounded) {
    // As projects render: ten copies of a 7 MiB text pass 64 MiB.
    yaml::Mapping values;
    values.emplace_back(yaml::Value(std::string("l")),
                        yaml::Value(yaml::Sequence(10, yaml::Value(std::int64_t{1}))));
    values.emplace_back(yaml::Value(std::string("big")),
                        yaml::Value(std::string(std::size_t{7} << 20, 'x')));
    Renderer renderer(values, [] { return yaml::Mapping{}; });
    long before = peakKilobytes();
    TemplatePlace place;
    Result<std::string> out = renderer.render("{{#l}}{{big}}{{/l}}", place);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "the template renders to more than 64 MiB");
    // The output grows to its bound and no further: what it took was gigabytes. ThreadSanitizer's
    // shadow memory multiplies the resident memory this measures, so it is not measured there.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peakKilobytes() - before, 300 * 1024);
#else
    (void)before;
#endif

    // Sections nested over a list of ten make 10^12 of their content, which stops at the
    // bound of bytes, or of steps where the content prints nothing.
    std::string open, close;
    for (int i = 0; i < 12; ++i) {
        open += "{{#l}}";
        close += "{{/l}}";
    }
    const struct {
        const char* what;
        std::string text;
        const char* refused;
    } cases[] = {
        {"with text", open + std::string(99, '-') + "\n" + close,
         "the template renders to more than 1 MiB"},
        {"without text", open + close, "the template takes more than 65536 steps to render"},
    };
    yaml::Value root(values);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result<std::string> nested = renderMustache(c.text, root, std::size_t{1} << 20, place);
        ASSERT_FALSE(nested);
        EXPECT_NE(nested.error().text.find(c.refused), std::string::npos) << nested.error().text;
    }
}

} // namespace
} // namespace morl::client
