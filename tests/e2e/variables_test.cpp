// Variables, facts and templates end to end: the client renders a project with the shipped
// file and command kinds, and the real daemon in a private mount namespace applies it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "client/project/facts.h"
#include "support/daemon_harness.h"
#include "support/entity_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

// The expected text of {{facts.hostname}} comes from the same system call the machine answers, so
// the tests hold on any host. The array is zeroed and its last byte is kept out of the call, so
// the name stays terminated even when it fills the rest.
std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Each test gets a fresh daemon, a project directory (files) and a directory for the applied
// results (target). SetUp writes a working default project; a test that needs other documents
// overwrites site/site.yaml before its first morl() call.
class TemplatedProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kinds are linked into the daemon's entity directory before start(), so they are in
        // place from its first moment.
        for (const char* kind : {"file", "command"})
            std::filesystem::create_symlink(entityPath(kind),
                                            daemon.dir() + "/etc-morl/entities/" + kind);
        daemon.start();
        files.write("site/vars.yaml", "greeting: Hello\nadmins: [ann, bob]\n");
        // The section repeats its text for each list item, with {{.}} as the item: [ann, bob]
        // gives "admin ann" and "admin bob", each on its own line.
        files.write("site/templates/motd", "{{greeting}} from {{facts.hostname}}\n"
                                           "{{#admins}}admin {{.}}\n{{/admins}}");
        // The file's id contains the variable while the command's id is fixed. A new greeting
        // therefore makes a different file entity (Hello-motd, then Hi-motd) but only changes a
        // field of stamp. The command appends to the very file that creates names, so a second run
        // would leave a second line in it.
        files.write("site/site.yaml",
                    "kind: file\nid: \"{{greeting}}-motd\"\npath: " + target / "motd" +
                        "\ntemplate: templates/motd\n---\n"
                        "kind: command\nid: stamp\nshell: \"echo {{greeting}} "
                        ">> " +
                        target / "stamp" + "\"\ncreates: " + target / "stamp" + "\n");
    }

    // Runs the client inside the daemon's namespace, with the binary put in front of args.
    // NO_COLOR keeps the output plain, because the tests compare it as exact text. The two
    // adjacent literals of the second variable are joined at compile time, so the macro has to be
    // a string literal.
    ProcessResult morl(std::vector<std::string> args) {
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        // The kinds' own field tables, as the package installs them.
        return runProcess(daemon.inside(argv),
                          {"NO_COLOR=1", "MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR});
    }

    Daemon daemon;
    TempDir files;
    TempDir target;
};

TEST_F(TemplatedProjectTest, RenderedValuesAreAppliedAndAChangedVariableUpdatesTheFile) {
    const std::string site = files / "site";
    // The plan shows the values as rendered here: the template's text with the fact and the
    // variables in it, the command's rendered shell text.
    ProcessResult plan = morl({"plan", site});
    // plan exits with 2 when there is something to do, which sets it apart from success with
    // nothing pending.
    EXPECT_EQ(plan.status, 2) << plan.err;
    // Only the beginning of the plan is compared in full, up to the label "creates: "; the shell
    // line and the totals are checked separately below. If the output is shorter than this text,
    // substr returns what there is and the comparison fails with the plan printed.
    std::string file = "+ create  Hello-motd (file)\n"
                       "          content: |\n"
                       "              Hello from " +
                       hostName() +
                       "\n"
                       "              admin ann\n"
                       "              admin bob\n"
                       "          path: " +
                       target / "motd" + "\n+ create  stamp (command)\n          creates: ";
    EXPECT_EQ(plan.out.substr(0, file.size()), file) << plan.out;
    EXPECT_NE(plan.out.find("\n          shell: echo Hello >> " + target / "stamp" + "\n"),
              std::string::npos)
        << plan.out;
    EXPECT_TRUE(plan.out.ends_with("site: 2 to create, 0 to update, 0 to delete, 0 to compare, "
                                   "0 triggered updates\n"))
        << plan.out;

    // With --detailed-exitcodes, apply returns 2 when it changed something and 0 when all was up
    // to date, so the status alone tells the first run from the second.
    ProcessResult first = morl({"apply", "--detailed-exitcodes", site});
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_EQ(readFile(target / "motd"), "Hello from " + hostName() + "\nadmin ann\nadmin bob\n");
    EXPECT_EQ(readFile(target / "stamp"), "Hello\n");

    ProcessResult second = morl({"apply", "--detailed-exitcodes", site});
    EXPECT_EQ(second.status, 0) << second.out << second.err;

    // A variable given on the command line wins over vars.yaml: the file's document changed
    // (its id did too), the command's guard says it is done.
    ProcessResult changedPlan = morl({"plan", "--var", "greeting=Hi", site});
    // The id is what ties a document to what was applied before: under a new id the old entity is
    // deleted and a new one created, although both have the same path.
    EXPECT_NE(changedPlan.out.find("- delete  Hello-motd (file)\n"), std::string::npos)
        << changedPlan.out;
    EXPECT_NE(changedPlan.out.find("+ create  Hi-motd (file)\n"), std::string::npos)
        << changedPlan.out;
    EXPECT_NE(changedPlan.out.find("~ update  stamp (command)\n"
                                   "        - shell: echo Hello >> " +
                                   target / "stamp" +
                                   "\n"
                                   "        + shell: echo Hi >> " +
                                   target / "stamp" + "\n"),
              std::string::npos)
        << changedPlan.out;
    // The same in JSON: the rendered document of a create, the changed fields of an update.
    ProcessResult json = morl({"plan", "--json", "--var", "greeting=Hi", site});
    EXPECT_EQ(json.status, 2) << json.err;
    boost::json::object parsed = boost::json::parse(json.out).as_object();
    // Collects the ids in the order of the steps. The comparison after the loop proves that each
    // expected step was there, once and in this order; without it, a missing step would silently
    // skip its checks inside the loop.
    std::string found;
    for (const boost::json::value& value : parsed.at("steps").as_array()) {
        const boost::json::object& step = value.as_object();
        std::string id(step.at("id").as_string());
        if (id == "Hi-motd") {
            // The newline in front pins content to the start of a line in the rendered YAML, so
            // the text cannot match inside another field.
            EXPECT_NE(std::string(step.at("document").as_string())
                          .find("\ncontent: |\n    Hi from " + hostName() + "\n"),
                      std::string::npos)
                << json.out;
        }
        if (id == "stamp") {
            // Both sides are compared as serialized text, so the order of the keys (field, old,
            // new) counts too. The array has one element: shell is the only field of stamp that
            // the variable touches, and old and new each hold the whole YAML line with its
            // newline.
            EXPECT_EQ(boost::json::serialize(step.at("changes")),
                      boost::json::serialize(boost::json::array{boost::json::object{
                          {"field", "shell"},
                          {"old", "shell: echo Hello >> " + target / "stamp" + "\n"},
                          {"new", "shell: echo Hi >> " + target / "stamp" + "\n"}}}))
                << json.out;
        }
        found += id + " ";
    }
    EXPECT_EQ(found, "Hello-motd Hi-motd stamp ") << json.out;
    // Without --detailed-exitcodes a successful apply returns 0 even though it changed the file.
    ProcessResult changed = morl({"apply", "--var", "greeting=Hi", site});
    EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
    // The deleted Hello-motd and the created Hi-motd share this path, so the file must still exist
    // afterwards with the new text; a delete that came after the create would lose it.
    EXPECT_EQ(readFile(target / "motd"), "Hi from " + hostName() + "\nadmin ann\nadmin bob\n");
    EXPECT_NE(changed.out.find("command stamp: already done (" + target / "stamp" + " exists)"),
              std::string::npos)
        << changed.out;
    // Had the command run again, its >> would have added a "Hi" line here.
    EXPECT_EQ(readFile(target / "stamp"), "Hello\n");

    // fmt shows what apply sends.
    ProcessResult fmt = morl({"fmt", "--pwd", site, "--var", "greeting=Hi", site + "/site.yaml"});
    EXPECT_EQ(fmt.status, 0) << fmt.err;
    EXPECT_NE(fmt.out.find("content: |\n    Hi from " + hostName() + "\n"), std::string::npos)
        << fmt.out;
}

TEST_F(TemplatedProjectTest, AnUndefinedVariableFailsBeforeAnythingIsSent) {
    files.write("site/site.yaml", "kind: file\nid: motd\npath: " + target / "motd" +
                                      "\ncontent: \"{{greeting}} {{nobody}}\"\n");
    for (const char* command : {"plan", "apply"}) {
        SCOPED_TRACE(command);
        ProcessResult r = morl({command, files / "site"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(files / "site/site.yaml" + ":4:24: variable nobody is not defined"),
                  std::string::npos)
            << r.err;
    }
    // Checked after both commands: no file on the machine, no state stored for the project and no
    // script run in the daemon's log. The valid {{greeting}} beside the undefined name must not
    // lead to a partial apply.
    EXPECT_FALSE(fileExists(target / "motd"));
    EXPECT_FALSE(fileExists(daemon.statePath("site")));
    EXPECT_EQ(daemon.log().find("Running "), std::string::npos) << daemon.log();
}

// Alert rules and Go templates keep their braces: a value tagged !literal, and a template
// file taken as it is, reach the machine exactly as written, beside rendered values.
TEST_F(TemplatedProjectTest, LiteralBracesReachTheMachineAsWritten) {
    const std::string rules = "groups:\n  - name: site\n    rules:\n      - alert: Down\n"
                              "        annotations:\n"
                              "          summary: \"{{ $labels.instance }} is down\"\n";
    files.write("site/rules/site.yml", rules);
    // Three documents in one file: a template and a content tagged !literal, and an untagged one
    // that is still rendered. The tag has to act on its own value only, not on the file or the
    // run.
    files.write("site/site.yaml",
                "kind: file\nid: rules\npath: " + target / "rules.yml" +
                    "\ntemplate: !literal rules/site.yml\n---\n"
                    "kind: file\nid: page\npath: " +
                    target / "page.tmpl" +
                    "\ncontent: !literal \"{{ .Title }} by {{greeting}}\"\nmode: \"0640\"\n---\n"
                    "kind: file\nid: \"{{greeting}}-motd\"\npath: " +
                    target / "motd" + "\ncontent: \"{{greeting}}\"\n");
    ProcessResult apply = morl({"apply", files / "site"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(readFile(target / "rules.yml"), rules);
    // greeting is a defined variable, so its braces staying here shows that the tag turns
    // rendering off, rather than just letting unknown names through.
    EXPECT_EQ(readFile(target / "page.tmpl"), "{{ .Title }} by {{greeting}}");
    EXPECT_EQ(readFile(target / "motd"), "Hello");

    // fmt --literal shows the documents as written: no tag is rendered, none is an error.
    files.write("site/site.yaml", "kind: file\nid: \"{{greeting}}-{{undefined}}\"\npath: /x\n"
                                  "template: templates/motd\n");
    ProcessResult literal = morl({"fmt", "--literal", files / "site/site.yaml"});
    EXPECT_EQ(literal.status, 0) << literal.err;
    // The value was written in double quotes and comes back in single ones: fmt writes the YAML
    // anew, but leaves the tags in it alone.
    EXPECT_NE(literal.out.find("id: '{{greeting}}-{{undefined}}'\n"), std::string::npos)
        << literal.out;
    EXPECT_NE(literal.out.find("template: templates/motd\n"), std::string::npos) << literal.out;
    // The same file without --literal must fail, because undefined has no value.
    EXPECT_NE(morl({"fmt", files / "site/site.yaml"}).status, 0);
}

// A module used twice: both instances' files are applied under their own ids, and a trigger
// inside the module reaches only its own instance's service.
TEST_F(TemplatedProjectTest, EachInstanceOfAModuleTriggersOnlyItsOwn) {
    const std::string log = daemon.dir() + "/restarts";
    // Logs the action and the id of each call except compare, so the log holds just the calls that
    // would act on a service.
    daemon.addScript("restart",
                     "#!/bin/sh\n[ \"$1\" = compare ] || echo \"$1 $2\" >> " + log + "\n");
    files.write("modules/site/defaults.yaml", "port: 80\n");
    // The trigger names plain "service", without an instance. Each copy must resolve it to its
    // own, shop/service or blog/service. domain has no default, so each use has to give it; port
    // falls back to 80.
    files.write("modules/site/site.yaml", "kind: file\nid: conf\npath: " + target.path() +
                                              "/{{domain}}.conf\ncontent: \"port {{port}}\\n\"\n"
                                              "annotations: {triggers: [service]}\n---\n"
                                              "kind: restart\nid: service\n");
    // Rewrites the whole project file with a new port for shop. blog never sets a port, so it
    // follows the module's default.
    auto uses = [&](const std::string& shopPort) {
        files.write("proj/morl.yaml", "modules:\n  - name: shop\n    source: ../modules/site\n"
                                      "    vars: {domain: shop, port: " +
                                          shopPort +
                                          "}\n  - name: blog\n    source: ../modules/site\n"
                                          "    vars: {domain: blog}\n");
    };
    uses("8080");
    ProcessResult apply = morl({"apply", "--allow-unknown-kinds", files / "proj"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(readFile(target / "shop.conf"), "port 8080\n");
    EXPECT_EQ(readFile(target / "blog.conf"), "port 80\n");
    // The first apply created both services and logged it. Removing the log leaves only what the
    // second apply does.
    std::filesystem::remove(log);

    uses("9090");
    apply = morl({"apply", "--allow-unknown-kinds", files / "proj"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(readFile(target / "shop.conf"), "port 9090\n");
    // The service's own document did not change, so this update can only come from the trigger of
    // shop's conf. Comparing the whole log also shows that it ran once and that blog's service was
    // left alone.
    EXPECT_EQ(readFile(log), "update shop/service\n");

    // A changed default reaches the instance that does not set it; check names the copy that
    // would change and where it was written.
    files.write("modules/site/defaults.yaml", "port: 81\n");
    ProcessResult check = morl({"check", "--allow-unknown-kinds", files / "proj"});
    EXPECT_EQ(check.status, 2) << check.out << check.err;
    // Only blog uses the default, so its text goes from port 80 to 81 while shop keeps 9090. The 2
    // is the line of "id: conf" in the module's file.
    EXPECT_NE(check.out.find("Would update blog/conf\n    from " +
                             files / "modules/site/site.yaml" + ":2, instance blog\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("shop/conf"), std::string::npos) << check.out;
}

// A loop over three users and conditions on the machine's system, with the shipped kinds:
// plan shows the documents the project stands for, apply makes the three accounts.
TEST(LoopTest, ALoopMakesOneAccountPerItemWhereTheConditionHolds) {
    Daemon daemon;
    for (const char* kind : {"user", "group", "file"})
        std::filesystem::create_symlink(entityPath(kind),
                                        daemon.dir() + "/etc-morl/entities/" + kind);
    // Accounts are recorded under /etc, so the daemon gets its own before it starts.
    daemon.privateDirectory("/etc");
    daemon.start();
    TempDir files;
    TempDir target;
    // Taken from the client's own facts, so one condition holds and the other fails on any system:
    // with an id of debian, "here" tests == debian and "elsewhere" tests != debian.
    const std::string os = client::gatherFacts().osID;
    files.write("team/vars.yaml", "team: [morl-ann, morl-bob, morl-cy]\n");
    files.write("team/team.yaml",
                "kind: group\nid: staff\nname: morl-staff\nsystem: true\n---\n"
                "kind: user\nid: user-{{item}}\nname: \"{{item}}\"\nsystem: true\n"
                "groups: [morl-staff]\nannotations: {each: team}\n---\n"
                "kind: file\nid: here\npath: " +
                    target / "here" +
                    "\ncontent: \"{{facts.os.id}}\"\n"
                    "annotations: {when: facts.os.id == " +
                    os +
                    "}\n---\n"
                    "kind: file\nid: elsewhere\npath: " +
                    target / "elsewhere" +
                    "\ncontent: x\nannotations: {when: facts.os.id != " + os + "}\n");
    auto morl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(daemon.inside(argv),
                          {"NO_COLOR=1", "MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR});
    };
    ProcessResult plan = morl({"plan", files / "team"});
    EXPECT_EQ(plan.status, 2) << plan.err;
    // Each copy says which item of which document it is.
    const std::string team = files / "team/team.yaml";
    // The explicit std::string around the plain literals gives all elements one type, which the
    // braced list needs. In the origins, 7 is the line of the looped document's id, and the items
    // count from 1.
    for (const std::string& line :
         {std::string("+ create  staff (group)\n"),
          "+ create  user-morl-ann (user)\n          from " + team + ":7, item 1 (morl-ann)\n",
          "+ create  user-morl-bob (user)\n          from " + team + ":7, item 2 (morl-bob)\n",
          "+ create  user-morl-cy (user)\n          from " + team + ":7, item 3 (morl-cy)\n",
          std::string("+ create  here (file)\n")})
        EXPECT_NE(plan.out.find(line), std::string::npos) << line << plan.out;
    // A document whose condition fails is left out altogether, not listed as skipped.
    EXPECT_EQ(plan.out.find("elsewhere"), std::string::npos) << plan.out;

    ProcessResult apply = morl({"apply", files / "team"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    for (const char* name : {"morl-ann", "morl-bob", "morl-cy"}) {
        // Asked inside the namespace, where the accounts exist. For a missing user id prints no
        // groups, so this check covers the account as well as its membership.
        std::string groups = daemon.inNamespace(std::string("id -nG ") + name).out;
        EXPECT_NE(groups.find("morl-staff"), std::string::npos) << name << ": " << groups;
    }
    EXPECT_EQ(readFile(target / "here"), os);
    EXPECT_FALSE(std::filesystem::exists(target / "elsewhere"));
}

// A secret used in a template, a command's argument and a file's content, with the shipped
// kinds: it reaches the machine, and no plan, apply, check, JSON event or log line shows it.
TEST(SecretTest, ASecretReachesTheMachineAndShowsNowhere) {
    Daemon daemon;
    for (const char* kind : {"file", "command"})
        std::filesystem::create_symlink(entityPath(kind),
                                        daemon.dir() + "/etc-morl/entities/" + kind);
    daemon.start();
    TempDir files;
    TempDir target;
    // Both values of the token start with s3cr3t, so one search at the end finds the old and the
    // new one.
    files.write("sec/secrets.yaml", "token: s3cr3t-one\n");
    files.write("sec/templates/app.conf", "key = {{token}}\n");
    // /bin/false never succeeds, so the unless guard never holds the command back. /bin/echo
    // prints its argument, which makes the command's own output one more place where the secret
    // could show.
    files.write(
        "sec/site.yaml",
        "kind: file\nid: conf\npath: " + target / "app.conf" +
            "\ntemplate: templates/app.conf\n---\n"
            "kind: file\nid: plain\npath: " +
            target / "plain" +
            "\ncontent: \"token {{token}}\\n\"\n---\n"
            "kind: command\nid: say\nrun: [/bin/echo, \"{{token}}\"]\nunless: [/bin/false]\n");
    auto morl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(daemon.inside(argv),
                          {"NO_COLOR=1", "MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR});
    };
    const std::string dir = files / "sec";
    // A braced list is evaluated from left to right, so plan runs before apply. Later checks rely
    // on the positions: 0 is this plan, 1 this apply, 2 the check after the edit by hand, and 3 to
    // 7 the runs with the new secret.
    std::vector<ProcessResult> runs = {morl({"plan", dir}), morl({"apply", dir})};
    ASSERT_EQ(runs.back().status, 0) << runs.back().out << runs.back().err;
    EXPECT_EQ(readFile(target / "app.conf"), "key = s3cr3t-one\n");
    EXPECT_EQ(readFile(target / "plain"), "token s3cr3t-one\n");

    // Changed by hand: the compare says the content differs, and shows no diff of it.
    target.write("app.conf", "key = by hand\n");
    runs.push_back(morl({"check", dir}));
    EXPECT_EQ(runs.back().status, 2) << runs.back().out << runs.back().err;
    EXPECT_NE(runs.back().out.find("Drifted: conf\n    file " + target / "app.conf" +
                                   ": content differs\n"),
              std::string::npos)
        << runs.back().out;
    // The text found on the machine must stay hidden too, since a diff would show it beside the
    // secret.
    EXPECT_EQ(runs.back().out.find("by hand"), std::string::npos) << runs.back().out;

    // A new secret: the plan's diff and the apply hide both values.
    files.write("sec/secrets.yaml", "token: s3cr3t-two\n");
    // apply comes last, so the plans and checks before it still have the change of secret to
    // report.
    for (auto args : std::vector<std::vector<std::string>>{{"plan", dir},
                                                           {"plan", "--json", dir},
                                                           {"check", dir},
                                                           {"check", "--json", dir},
                                                           {"apply", "--json", dir}})
        runs.push_back(morl(args));
    EXPECT_EQ(runs[3].status, 2) << runs[3].out << runs[3].err;
    EXPECT_EQ(readFile(target / "plain"), "token s3cr3t-two\n");
    // Covers each run, the JSON ones included, on both output streams.
    for (const ProcessResult& r : runs) {
        EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    }
    EXPECT_NE(runs[1].out.find("command say: running (sensitive)"), std::string::npos)
        << runs[1].out;
    EXPECT_EQ(daemon.log().find("s3cr3t"), std::string::npos) << daemon.log();
}

} // namespace
} // namespace morl::testing
