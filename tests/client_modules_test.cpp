// Modules: a project's morl.yaml uses a directory of documents once or more; each instance's
// ids are prefixed with its name, its triggers and blocks follow, its variables layer the
// module's defaults under the project's under its own under --var, modules use modules without
// cycles, and every mistake names the file, the line and the instance.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/project/project.h"
#include "support/fixture_project.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

using morl::testing::TempDir;

// Writes small projects and modules into a temporary directory, reads them with the client's
// project reader and compares the resulting documents, their reported origins and the error texts.
// SetUp lays down one site module; each test adds its own proj/morl.yaml and other files before it
// reads, since the reader takes them from disk. summary() reduces the documents to short strings
// in their order, the same order by which tests index documents(). The last two tests turn to
// bundles: they pack a project with bundleFiles, or write a bundle by hand, and read the unpacked
// directory as a host would.
class ModulesTest : public morl::testing::FixtureTablesTest {
protected:
    void SetUp() override {
        FixtureTablesTest::SetUp();
        // A site module: its configuration from a template, the service it restarts.
        dir.write("modules/site/defaults.yaml", "port: 80\ndomain: example.org\nlisten: all\n");
        dir.write("modules/site/templates/site.conf",
                  "server_name {{domain}};\nlisten {{port}};\n");
        dir.write(
            "modules/site/site.yaml",
            "kind: file\nid: conf\npath: /etc/sites/{{domain}}\ntemplate: templates/site.conf\n"
            "annotations: {triggers: [web], blocks: [we]}\n---\n"
            "kind: service\nid: web\nname: \"web-{{domain}}-{{listen}}\"\n"
            "annotations: {triggers: [front]}\n");
    }
    // Each call reads the files anew, so a test can rewrite morl.yaml and call it again. vars
    // holds name=value texts as --var gives them, the strongest layer.
    Result<Project> read(std::vector<std::string> vars = {}) {
        ProjectArgs args{{dir / "proj"}, std::nullopt, std::nullopt};
        args.vars = std::move(vars);
        return morl::testing::readFixtureProject(args, dir / "entities");
    }

    // Each document as "id: name-or-path [triggers] [blocks]".
    static std::vector<std::string> summary(const Project& project) {
        std::vector<std::string> out;
        for (const Document* doc : project.documents()) {
            std::string line = doc->ID + ":";
            for (const auto& [key, value] : *doc->Raw)
                if (key.as<std::string>() == "name" || key.as<std::string>() == "path")
                    line += " " + value.as<std::string>();
            // A list that is absent and one that is empty both print as []. The comma is chosen by
            // the last character so far: for a and b the text ends in [ before a, which gets none,
            // and in a before b, which gives [a,b].
            for (const auto* list : {&doc->Annotations.Triggers, &doc->Annotations.Blocks}) {
                line += " [";
                if (*list)
                    for (const std::string& entry : **list)
                        line += (line.back() == '[' ? "" : ",") + entry;
                line += "]";
            }
            out.push_back(line);
        }
        return out;
    }

    TempDir dir;
};

TEST_F(ModulesTest, AModuleUsedTwiceGivesTwoSetsOfDocuments) {
    dir.write("proj/morl.yaml", "modules:\n"
                                "  - name: shop\n    source: ../modules/site\n"
                                "    vars: {domain: shop.example, port: 8080}\n"
                                "  - name: blog\n    source: ../modules/site\n"
                                "    vars: {domain: blog.example}\n");
    // port is set at three levels: 80 in the module, 9000 here, 8080 for shop, so shop gets 8080
    // and blog 9000. listen goes from all to lan and then to cli by the --var below, which beats
    // the rest in both instances.
    dir.write("proj/vars.yaml", "port: 9000\nlisten: lan\n");
    dir.write("proj/front.yaml",
              "kind: service\nid: front\nname: front\nannotations: {triggers: [shop/web]}\n");
    Result<Project> project = read({"listen=cli"});
    ASSERT_TRUE(project.ok()) << project.error().text;
    // Its own ids are prefixed wherever the module names them; a name outside it stays.
    EXPECT_EQ(summary(project.value()),
              (std::vector<std::string>{
                  "front: front [shop/web] []",
                  "shop/conf: /etc/sites/shop.example [shop/web] [shop/we]",
                  "shop/web: web-shop.example-cli [front] []",
                  "blog/conf: /etc/sites/blog.example [blog/web] [blog/we]",
                  "blog/web: web-blog.example-cli [front] []",
              }));
    // Defaults under the project's variables under the instance's: blog keeps the project's
    // port.
    const Document& blog = *project.value().documents()[3];
    EXPECT_NE(normalisedForm(blog).find("listen 9000;"), std::string::npos) << normalisedForm(blog);
    const Document& shop = *project.value().documents()[1];
    EXPECT_NE(normalisedForm(shop).find("listen 8080;"), std::string::npos) << normalisedForm(shop);
    // What is sent is what was checked: the prefixed ids, no morl.yaml among the documents.
    std::string sent;
    for (const InputFile& file : project.value().files)
        sent += file.chunk;
    EXPECT_NE(sent.find("id: blog/web\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("modules:"), std::string::npos) << sent;
    // files[0] is the project's front.yaml and files[1] is site.yaml as read for shop; index 1 is
    // the second document in it, placed at its id. The / binds before the +, so the text is added
    // to the finished path.
    EXPECT_EQ(originOf(project.value().files[1], 1),
              dir / "modules/site/site.yaml" + ":8, instance shop");
}

TEST_F(ModulesTest, AHostsInventoryVariablesReachItsInstances) {
    dir.write("proj/morl.yaml", "modules:\n  - {name: shop, source: ../modules/site}\n"
                                "  - {name: blog, source: ../modules/site, vars: {port: 81}}\n");
    // What a fleet run renders for one host: its inventory variables over the project's.
    Result<Project> project = collectProject({{dir / "proj"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(project.ok()) << project.error().text;
    // collectProject and readProject are called apart here because the variables have to be in
    // place before the documents are rendered.
    project.value().entitiesDir = dir / "entities";
    project.value().variables.inventory = {
        yaml::Mapping{{yaml::Value(std::string("port")), yaml::Value(std::int64_t{7000})}}};
    ASSERT_TRUE(readProject(project.value()).ok());
    std::vector<const Document*> docs = project.value().documents();
    ASSERT_EQ(docs.size(), 4u);
    // No project variables are written, so port goes from the module's 80 to the inventory's 7000
    // for shop, and blog's own 81 wins over that. Each instance gives two documents, conf first,
    // hence the indexes 0 and 2.
    EXPECT_NE(normalisedForm(*docs[0]).find("listen 7000;"), std::string::npos)
        << normalisedForm(*docs[0]);
    EXPECT_NE(normalisedForm(*docs[2]).find("listen 81;"), std::string::npos)
        << normalisedForm(*docs[2]);
}

TEST_F(ModulesTest, ModulesUseModules) {
    dir.write("modules/db/defaults.yaml", "engine: pg\n");
    // each makes one document per entry of replicas, with {{item}} replaced in the id, the name
    // and the trigger, so this single text gives db-a and db-b. The expected trigger shop/db/db-a
    // shows that prefixing works on the filled-in ids.
    dir.write("modules/db/db.yaml",
              "kind: service\nid: db-{{item}}\nname: \"{{engine}}-{{domain}}-{{item}}\"\n"
              "annotations: {each: replicas, triggers: [\"db-{{item}}\"]}\n");
    // The source is relative to the module that names it: ../db from modules/site is modules/db.
    // replicas is given here, engine comes from db's defaults, and domain reaches db from the vars
    // the project gives shop.
    dir.write("modules/site/morl.yaml", "modules:\n  - name: db\n    source: ../db\n"
                                        "    vars: {replicas: [a, b]}\n");
    dir.write("proj/morl.yaml", "modules:\n  - name: shop\n    source: ../modules/site\n"
                                "    vars: {domain: shop.example}\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    EXPECT_EQ(summary(project.value()),
              (std::vector<std::string>{
                  "shop/conf: /etc/sites/shop.example [shop/web] [shop/we]",
                  "shop/web: web-shop.example-all [front] []",
                  "shop/db/db-a: pg-shop.example-a [shop/db/db-a] []",
                  "shop/db/db-b: pg-shop.example-b [shop/db/db-b] []",
              }));
    EXPECT_EQ(originOf(project.value().files[1], 1),
              dir / "modules/db/db.yaml" + ":2, instance shop/db, item 2 (b)");
}

TEST_F(ModulesTest, MistakesAreNamedWithTheirPlaceAndInstance) {
    // The cycle takes two modules: a leads to loop, again to loop2, and back to loop once more.
    // The error is placed in loop2's morl.yaml, where the circle closes, and the instance path
    // a/again/back shows the way there.
    dir.write("modules/loop/morl.yaml", "modules:\n  - name: again\n    source: ../loop2\n");
    dir.write("modules/loop2/morl.yaml", "modules:\n  - name: back\n    source: ../loop\n");
    dir.write("modules/bad/bad.yaml", "kind: service\nid: a\nname: \"{{nothing}}\"\n");
    // files/a exists, as does the site template that out.yaml names below, so these two rows fail
    // for the way the file is named and not for a missing one.
    dir.write("modules/src/src.yaml", "kind: file\nid: a\npath: /x\nsource: files/a\n");
    dir.write("modules/src/files/a", "a\n");
    dir.write("modules/afile", "x\n");
    dir.write("modules/out/out.yaml",
              "kind: file\nid: a\npath: /x\ntemplate: ../site/templates/site.conf\n");
    const std::string m = dir / "proj/morl.yaml";
    const struct {
        const char* what;
        std::string morl;
        std::string problem;
    } cases[] = {
        {"an absolute path", "modules:\n  - name: a\n    source: /etc\n",
         m + ":2: instance a: source /etc must be a path relative to " + dir / "proj"},
        {"a missing path", "modules:\n  - name: a\n    source: ../modules/none\n",
         m + ":2: instance a: source ../modules/none is no module directory (" +
             dir / "modules/none" + ")"},
        {"a file, not a directory", "modules:\n  - name: a\n    source: ../modules/afile\n",
         m + ":2: instance a: source ../modules/afile is no module directory"},
        {"a cycle", "modules:\n  - name: a\n    source: ../modules/loop\n",
         dir / "modules/loop2/morl.yaml" + ":2: instance a/again/back: modules use each other: " +
             dir / "modules/loop -> " + dir / "modules/loop2 -> " + dir / "modules/loop"},
        {"a name given twice",
         "modules:\n  - {name: a, source: ../modules/site}\n  - {name: a, source: "
         "../modules/site}\n",
         m + ":3: instance a is named twice"},
        {"a name with a slash", "modules:\n  - {name: a/b, source: ../modules/site}\n",
         m + ":2: a module needs a name of letters"},
        {"an unknown key", "modules:\n  - {name: a, path: ../modules/site}\n",
         m + ":2: unknown key or no text: path"},
        {"no list", "modules: ../modules/site\n", m + ":1: expected modules: a list of modules"},
        {"an undefined variable in a module", "modules:\n  - {name: a, source: ../modules/bad}\n",
         dir / "modules/bad/bad.yaml" + ":3:8: instance a: variable nothing is not defined"},
        {"a template that leads out of its module",
         "modules:\n  - {name: a, source: ../modules/out}\n",
         dir / "modules/out/out.yaml" + ":4:11: instance a: template ../site/templates/site.conf "
                                        "must not have a \"..\" component"},
        {"modules that double at every level",
         "modules:\n  - {name: t, source: ../modules/twice0}\n", "more than 1000 module instances"},
        {"a source in a module", "modules:\n  - {name: a, source: ../modules/src}\n",
         dir / "modules/src/src.yaml" + ":4:9: instance a: a module's file takes its bytes with "
                                        "template"},
    };
    // Ten modules, each using the next twice: 2^10 instances at the last level.
    for (int level = 0; level < 10; ++level)
        dir.write("modules/twice" + std::to_string(level) + "/morl.yaml",
                  "modules:\n  - {name: a, source: ../twice" + std::to_string(level + 1) +
                      "}\n  - {name: b, source: ../twice" + std::to_string(level + 1) + "}\n");
    // The chain ends in a module that exists and holds a document, so no step of it is a missing
    // directory and only the number of instances is at fault: 1 + 2 + 4 and so on up to 1024 makes
    // 2047 in all.
    dir.write("modules/twice10/a.yaml", "kind: service\nid: a\nname: x\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("proj/morl.yaml", c.morl);
        Result<Project> project = read();
        ASSERT_FALSE(project.ok());
        EXPECT_NE(project.error().text.find(c.problem), std::string::npos)
            << project.error().text << "\nexpected: " << c.problem;
    }
}

// The host reads the unpacked bundle as the client read the project: the same documents.
TEST_F(ModulesTest, AFleetBundleCarriesEveryModuleWhereverItLies) {
    // A hidden file in the module; it appears in none of the lists below, and those are compared
    // whole, so packing it would fail the test.
    dir.write("modules/site/.notes", "hidden: stays home\n");
    dir.write("proj/front.yaml", "kind: service\nid: front\nname: front\n");
    struct Case {
        const char* what;
        std::string source;
        std::vector<std::string> names; // what the bundle holds
    } cases[] = {
        {"inside the project",
         "modules/site",
         {".morl-modules.yaml", "front.yaml", "modules/site/defaults.yaml",
          "modules/site/site.yaml", "modules/site/templates/site.conf", "morl.yaml"}},
        // Used twice, carried once, under a prefix of its own.
        {"beside the project",
         "../modules/site",
         {".morl-modules.yaml", ".morl-modules/1/defaults.yaml", ".morl-modules/1/site.yaml",
          ".morl-modules/1/templates/site.conf", "front.yaml", "morl.yaml"}},
        {"in a hidden directory of the project",
         ".modules/site",
         {".morl-modules.yaml", ".morl-modules/1/defaults.yaml", ".morl-modules/1/site.yaml",
          ".morl-modules/1/templates/site.conf", "front.yaml", "morl.yaml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The module is moved to where the row wants it. For ../modules/site both names mean the
        // same directory, which rename leaves alone; the path through proj resolves because
        // writing front.yaml has already created proj.
        std::filesystem::create_directories(
            std::filesystem::path(dir / ("proj/" + c.source)).parent_path());
        std::filesystem::rename(dir / "modules/site", dir / ("proj/" + c.source));
        dir.write("proj/morl.yaml",
                  "modules:\n  - {name: shop, source: " + c.source +
                      ", vars: {domain: shop.example}}\n  - {name: blog, source: " + c.source +
                      ", vars: {domain: blog.example, port: 81}}\n");
        Result<Project> project = read();
        ASSERT_TRUE(project.ok()) << project.error().text;
        Result<BundleContents> contents = bundleFiles(project.value());
        ASSERT_TRUE(contents.ok()) << contents.error().text;
        std::vector<std::string> names;
        for (const BundleFile& file : contents.value().files)
            names.push_back(file.name);
        EXPECT_EQ(names, c.names);

        TempDir remote;
        ASSERT_TRUE(morl::testing::unpackBundle(contents.value().files, remote.path()));
        std::vector<std::string> given;
        for (const std::string& name : contents.value().documents)
            given.push_back(remote / ("unpacked/" + name));
        ProjectArgs there{given, std::string("proj"), std::string("/p")};
        there.sourceDir = there.bundleDir = remote / "unpacked";
        Result<Project> again = morl::testing::readFixtureProject(there, dir / "entities");
        ASSERT_TRUE(again.ok()) << again.error().text;
        EXPECT_EQ(summary(again.value()), summary(project.value()));
        std::vector<const Document*> docs = again.value().documents();
        ASSERT_EQ(docs.size(), 5u);
        // There are five documents, front and then two for each instance, so index 3 is blog/conf.
        // Its port stands only in the template's text, which the summaries compared above do not
        // show.
        EXPECT_NE(normalisedForm(*docs[3]).find("listen 81;"), std::string::npos)
            << normalisedForm(*docs[3]);
        // The next row expects the module at its first place. An empty proj/modules stays behind
        // from the first row and adds no name to the later bundles.
        std::filesystem::rename(dir / ("proj/" + c.source), dir / "modules/site");
    }
}

// Nothing outside a module's own directory is packed, whatever it links to; and the host
// finds modules inside the bundle alone, whatever the project file or the bundle says.
TEST_F(ModulesTest, ABundleCarriesNothingFromOutsideAModule) {
    const std::string key = dir.write("home/.ssh/id_ed25519", "PRIVATE KEY\n", 0600);
    // No document uses the link, so reading the project succeeds below and it is the packing that
    // refuses. One such link fails the whole bundle, and the error names it, its target and the
    // module directory.
    std::filesystem::create_symlink(key, dir / "modules/site/templates/key");
    dir.write("proj/morl.yaml", "modules:\n  - {name: shop, source: ../modules/site}\n");
    Result<Project> project = read();
    ASSERT_TRUE(project.ok()) << project.error().text;
    Result<BundleContents> contents = bundleFiles(project.value());
    ASSERT_FALSE(contents.ok());
    EXPECT_EQ(contents.error().text,
              "the symbolic link " + dir / "modules/site/templates/key" + " (to " + key +
                  ") leads outside the module directory " + dir / "modules/site" +
                  ", and nothing outside it is ever sent: remove the link, or copy what it "
                  "names into the module");

    struct Case {
        const char* what;
        std::string places; // the bundle's .morl-modules.yaml, "" for none
        std::string refused;
    } cases[] = {
        {"a source out of a bundle that places no module", "",
         "instance shop: source ../modules/site leads outside the bundle, which carries no "
         "module for it"},
        {"a place up and out", "shop: ../../modules/site\n",
         "instance shop: ../../modules/site is no place inside the bundle"},
        {"an absolute place", "shop: " + dir / "modules/site" + "\n",
         "instance shop: " + dir / "modules/site" + " is no place inside the bundle"},
    };
    // remote is new in each row, so no places file is left from the one before. The absolute place
    // is a directory that does exist on this machine, which shows that it is refused for lying
    // outside the bundle and not for being absent.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir remote;
        remote.write("unpacked/morl.yaml", "modules:\n  - {name: shop, source: ../modules/site}\n");
        if (!c.places.empty())
            remote.write("unpacked/.morl-modules.yaml", c.places);
        ProjectArgs there{{remote / "unpacked"}, std::string("proj"), std::string("/p")};
        there.sourceDir = there.bundleDir = remote / "unpacked";
        Result<Project> again = morl::testing::readFixtureProject(there, dir / "entities");
        ASSERT_FALSE(again.ok());
        EXPECT_NE(again.error().text.find(c.refused), std::string::npos) << again.error().text;
    }
}

} // namespace
} // namespace morl::client
