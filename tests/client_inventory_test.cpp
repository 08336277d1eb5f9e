// Inventories in YAML, and how a fleet run picks, orders and batches their hosts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client/fleet/fleet.h"
#include "client/fleet/inventory.h"
#include "client/fleet/selection.h"
#include "documents/yaml/emitter.h"
#include "support/temp_dir.h"

namespace morl::client {
namespace {

// A host's variables as YAML text, so that a case can say them in one line.
std::string varsText(const InventoryHost& host) {
    // Merges the host's layers through hostVariables and prints the result without indent. The
    // expected texts list keys alphabetically, although the inventory gives tier before limits, so
    // a case must not expect the order of the document.
    std::string out;
    yaml::appendEntries(out, hostVariables(host), 0);
    return out;
}

// Returns a pointer into the inventory, good only while that inventory lives and keeps its size,
// or nullptr for an unknown name. The tests dereference the result at once, so they must ask for
// names the inventory holds.
const InventoryHost* find(const Inventory& inventory, const std::string& name) {
    for (const InventoryHost& host : inventory)
        if (host.name == name)
            return &host;
    return nullptr;
}

// Shaped so that each rule of precedence has a host to show it: tier is set at three depths
// (everything, front, canary), limits by a group and by a host, web1 overrides its groups in most
// fields, web2 is defined by groups alone and db1 sets nothing but become. Several tests below
// count on these values.
const char* site = R"(hosts:
  web1:
    address: 10.0.0.5
    user: deploy
    port: 2222
    ssh-options: [ConnectTimeout=5]
    vars:
      role: web
      limits: {cpu: 2}
  db1:
    become: true
groups:
  everything:
    children: [front, back]
    user: admin
    ssh-options: [ConnectTimeout=30, Compression=yes]
    vars: {tier: base, limits: {cpu: 1, memory: 512}}
  front:
    hosts: [web1, web2]
    children: [canary]
    vars: {tier: front}
  canary:
    hosts: [web2]
    vars: {tier: canary}
  back:
    hosts: [db1]
)";

// Checks order, groups, connection fields and variables of three hosts from one parse. Settings
// are layered from the outermost group inward, with the host's own entry last, so a later layer
// replaces an earlier one.
TEST(InventoryYamlTest, GroupsNestAndTheMoreSpecificWins) {
    Result<Inventory> read = parseInventoryYaml(site, "site.yaml");
    ASSERT_TRUE(read) << read.error().text;
    const Inventory& inventory = read.value();
    std::vector<std::string> names;
    for (const InventoryHost& host : inventory)
        names.push_back(host.name);
    // Hosts defined first, in their order; then those only groups name.
    EXPECT_EQ(names, (std::vector<std::string>{"web1", "db1", "web2"}));

    const InventoryHost& web1 = *find(inventory, "web1");
    EXPECT_EQ(web1.address, "10.0.0.5");
    // The group everything gives user admin; the host's own deploy replaces it.
    EXPECT_EQ(web1.user, "deploy");
    EXPECT_EQ(web1.port, 2222);
    EXPECT_FALSE(web1.become);
    // Outer groups come before the groups they contain. canary is missing because web1 is not in
    // it: a host belongs to the parents of its groups, not to their children.
    EXPECT_EQ(web1.groups, (std::vector<std::string>{"everything", "front"}));
    // The host's own option first: ssh keeps the first value it is given.
    EXPECT_EQ(web1.sshOptions, (std::vector<std::string>{"ConnectTimeout=5", "ConnectTimeout=30",
                                                         "Compression=yes"}));
    // Mappings merge key by key instead of being replaced whole. everything gives limits {cpu: 1,
    // memory: 512}, web1 gives {cpu: 2}: cpu becomes 2 and memory stays 512. tier goes from base
    // to front, and role comes from the host.
    EXPECT_EQ(varsText(web1), "limits:\n    cpu: 2\n    memory: 512\nrole: web\ntier: front\n");

    // Through front, canary's parent, web2 is in everything too; canary is the most specific.
    const InventoryHost& web2 = *find(inventory, "web2");
    // With no address given, the host's name serves as its address.
    EXPECT_EQ(web2.address, "web2");
    EXPECT_EQ(web2.user, "admin");
    // A port that neither the host nor a group sets stays empty instead of being filled in as 22.
    EXPECT_EQ(web2.port, std::nullopt);
    EXPECT_EQ(web2.groups, (std::vector<std::string>{"everything", "front", "canary"}));
    // tier passes through base and front and ends as canary. Neither inner group touches limits,
    // so those of everything arrive whole.
    EXPECT_EQ(varsText(web2), "limits:\n    cpu: 1\n    memory: 512\ntier: canary\n");

    const InventoryHost& db1 = *find(inventory, "db1");
    // A host entry that holds nothing but become still takes the rest from its groups.
    EXPECT_TRUE(db1.become);
    EXPECT_EQ(db1.groups, (std::vector<std::string>{"everything", "back"}));
    // back has no variables, so db1 shows the plain values of everything. cpu is 1 here, which
    // also proves that web1's own cpu of 2 did not change the shared group.
    EXPECT_EQ(varsText(db1), "limits:\n    cpu: 1\n    memory: 512\ntier: base\n");
}

// Follows one host's variables out of the inventory and into loadVariables, the step that combines
// them with the other sources.
TEST(InventoryYamlTest, VariablesFeedTheLayersBetweenFilesAndVar) {
    Result<Inventory> read = parseInventoryYaml(site, "site.yaml");
    ASSERT_TRUE(read) << read.error().text;
    VariableSources sources;
    // The layers are handed over unmerged, because loadVariables does the merging and must be able
    // to put the assignments after them.
    sources.inventory = find(read.value(), "web1")->layers;
    // tier is chosen because the inventory sets it too (front for web1), so the result shows which
    // source wins.
    sources.assignments = {"tier=override"};
    Result<Variables> vars = loadVariables(sources);
    ASSERT_TRUE(vars) << vars.error().text;
    std::string text;
    yaml::appendEntries(text, vars.value().values, 0);
    // Only tier differs from what web1 has by inventory alone; the limits merged from group and
    // host come through unchanged.
    EXPECT_EQ(text, "limits:\n    cpu: 2\n    memory: 512\nrole: web\ntier: override\n");
    // What the host receives holds every layer after vars.yaml, --var last.
    EXPECT_LT(vars.value().carried.find("role: web"), vars.value().carried.find("tier: override"));
}

// Each case breaks one rule, and the message must lead with the file and, where there is one, the
// line, so that a user can find the entry.
TEST(InventoryYamlTest, BadInventoriesAreRefusedWithTheirPlace) {
    struct Case {
        const char* text;
        // The start of the expected message. It may stop early, as in the syntax error, where the
        // wording after the position is left open.
        const char* error;
    };
    // Names, addresses and users that start with a dash are refused because ssh would read them as
    // options. Types count as well: port '22' is a string and fails, as does 70000, which is above
    // 65535. Groups may not form a loop, whether through another group (g, h, g) or directly (g,
    // g), and hosts and groups share one set of names.
    const Case cases[] = {
        {"", "inv.yaml: lists no hosts"},
        {"hosts:\n", "inv.yaml: lists no hosts"},
        {"hosts:\n  a: [\n", "inv.yaml:3:1: "},
        {"hosts: [a, b]\n", "inv.yaml:1: hosts: expected a mapping, found a sequence"},
        {"servers:\n  a:\n", "inv.yaml:1: unknown field servers: expected hosts or groups"},
        {"hosts:\n  a:\n  a:\n", "inv.yaml:3: hosts: a is given twice"},
        {"hosts:\n  a:\n    adress: x\n", "inv.yaml:3: host a: unknown field adress"},
        {"hosts:\n  -oProxyCommand=x:\n", "inv.yaml:2: host -oProxyCommand=x: a host must not"},
        {"hosts:\n  a:\n    address: -oProxyCommand=x\n",
         "inv.yaml:3: host a: address: host -oProxyCommand=x: a host must not start"},
        {"hosts:\n  a:\n    address: 'b c'\n", "inv.yaml:3: host a: address: host b c: holds"},
        {"hosts:\n  a:\n    user: -oProxyCommand=x\n", "inv.yaml:3: host a: user: user"},
        {"hosts:\n  a:\n    user: 'r@b'\n", "inv.yaml:3: host a: user: user r@b: only letters"},
        {"hosts:\n  a:\n    port: 70000\n", "inv.yaml:3: host a: port: expected a port number"},
        {"hosts:\n  a:\n    port: '22'\n", "inv.yaml:3: host a: port: expected a port number"},
        {"hosts:\n  a:\n    become: yes please\n", "inv.yaml:3: host a: become: expected true"},
        {"hosts:\n  a:\n    ssh-options: [-oProxyCommand=x]\n",
         "inv.yaml:3: host a: ssh-options: -oProxyCommand=x: expected NAME=VALUE"},
        {"hosts:\n  a:\n    ssh-options: ProxyJump=x\n",
         "inv.yaml:3: host a: ssh-options: expected a sequence"},
        {"hosts:\n  a:\n    ssh-options: [\"User=x\\ny\"]\n",
         "inv.yaml:3: host a: ssh-options: User=x\ny: holds a control character"},
        {"hosts:\n  a:\n    vars: [1]\n", "inv.yaml:3: variables must be a mapping"},
        {"hosts:\n  a:\n    vars: {facts: 1}\n", "inv.yaml:3: \"facts\" holds the machine's facts"},
        {"groups:\n  g:\n    hosts: [a]\n    children: [h]\n",
         "inv.yaml:2: group g: children: no group h"},
        {"groups:\n  g:\n    hosts: [a]\n    children: [h]\n  h:\n    children: [g]\n",
         "inv.yaml:2: group g contains itself"},
        {"groups:\n  g:\n    hosts: [a]\n    children: [g]\n",
         "inv.yaml:2: group g contains itself"},
        {"hosts:\n  a:\ngroups:\n  a:\n    hosts: [b]\n",
         "inv.yaml:4: group a has the name of a host"},
        {"groups:\n  g:\n    hosts: [h]\n  h:\n    hosts: [x]\n",
         "inv.yaml:2: group g: hosts: h is a group"},
        {"groups:\n  g:\n    hosts: [-x]\n", "inv.yaml:3: group g: hosts: host -x: a host must"},
        {"hosts:\n  a:\n---\nhosts:\n  b:\n", "inv.yaml:4: an inventory is one document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The name given here is not opened; it is what the messages put before the line number.
        Result<Inventory> read = parseInventoryYaml(c.text, "inv.yaml");
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().text.starts_with(c.error)) << read.error().text;
    }
}

// Five hosts whose positions, web1 to web3 as 0 to 2 and db1 and db2 as 3 and 4, are used as bare
// numbers in the order test. The group eu cuts across web and db, so that limits can combine
// overlapping groups. Changing the order or the members changes the expected values below.
Inventory fleetOf() {
    Result<Inventory> read = parseInventoryYaml(R"(hosts:
  web1:
  web2:
  web3:
  db1:
  db2:
groups:
  web:
    hosts: [web1, web2, web3]
  db:
    hosts: [db1, db2]
  eu:
    hosts: [web1, db1]
)",
                                                "inv.yaml");
    // ASSERT macros return without a value, so they cannot be used in a function that returns one.
    // An exception makes GoogleTest fail the calling test instead.
    if (!read)
        throw std::runtime_error(read.error().text);
    return read.value();
}

// The names of the hosts that limit takes, in order.
Result<std::vector<std::string>> selectedNames(const Inventory& inventory, std::string_view limit) {
    // selectHosts answers with positions in the inventory; they are turned into names so that the
    // cases stay readable. An error is passed on as it is.
    Result<std::vector<std::size_t>> taken = selectHosts(inventory, limit);
    if (!taken)
        return taken.error();
    std::vector<std::string> names;
    for (std::size_t i : taken.value())
        names.push_back(inventory[i].name);
    return names;
}

// A limit is a list of terms parted by commas, each a name or a glob matched against hosts and
// groups; a term with ! takes hosts away.
TEST(SelectionTest, LimitTakesHostsAndGroupsByPattern) {
    Inventory inventory = fleetOf();
    struct Case {
        const char* limit;
        std::vector<std::string> hosts;
        // Empty where the limit is good; otherwise the whole message, and hosts is not looked at.
        const char* error;
    };
    // A limit made of ! terms alone starts from the whole fleet: !eu removes web1 and db1 and
    // leaves web2, web3 and db2. eu,!db takes web1 and db1, then drops db1. A term that matches
    // nothing is an error even behind !, so a misspelt exclusion cannot pass unnoticed, and so is
    // a limit that leaves no host.
    const Case cases[] = {
        {"", {"web1", "web2", "web3", "db1", "db2"}, ""},
        {"web", {"web1", "web2", "web3"}, ""},
        {"db2,web1", {"web1", "db2"}, ""}, // inventory order, not the pattern's
        {"web,!web2", {"web1", "web3"}, ""},
        {"!eu", {"web2", "web3", "db2"}, ""},
        {"web*", {"web1", "web2", "web3"}, ""},
        {"*,!db?", {"web1", "web2", "web3"}, ""},
        {"eu,!db", {"web1"}, ""},
        {"w[ae]b1", {"web1"}, ""},
        {"nope", {}, "--limit nope: nope matches no host or group"},
        {"web,!nope", {}, "--limit web,!nope: nope matches no host or group"},
        {"web,", {}, "--limit web,: an empty pattern"},
        {"!", {}, "--limit !: an empty pattern"},
        {"web,!web*", {}, "--limit web,!web* leaves no host"},
        {"all", {"web1", "web2", "web3", "db1", "db2"}, ""},
        {"all,!web", {"db1", "db2"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Result<std::vector<std::string>> taken = selectedNames(inventory, c.limit);
        if (*c.error != '\0')
            EXPECT_EQ(taken ? "" : taken.error().text, c.error);
        else
            EXPECT_EQ(taken ? taken.value() : std::vector<std::string>{"?"}, c.hosts);
    }
}

// --failed-hosts writes the hosts one a line; --limit @FILE takes exactly them.
TEST(SelectionTest, LimitTakesTheHostsAFileNames) {
    Inventory inventory = fleetOf();
    testing::TempDir dir;
    std::string failed = dir.write("failed", "web2\ndb1\n");
    // A file may hold comment lines and may name groups as well as hosts: eu stands for web1 and
    // db1.
    std::string group = dir.write("group", "# retry\neu\n");
    std::string stranger = dir.write("stranger", "web2\nweb9\n");
    std::string empty = dir.write("empty", "");
    std::string fifo = dir / "fifo";
    // Must succeed before the cases run: without the FIFO, its case would meet a missing file and
    // test something else.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string limit;
        std::vector<std::string> hosts;
        std::string error;
    };
    // @FILE is one term among others and combines with commas and !. web,!@failed takes web1, web2
    // and web3 and removes web2; db1 is also in the file but was not taken, so it changes nothing.
    // In the expressions, / binds tighter than +, so dir / \"none\" is a full path before \"@\" is
    // put in front.
    const Case cases[] = {
        {"@" + failed, {"web2", "db1"}, ""},
        {"@" + failed + ",!db*", {"web2"}, ""},
        {"web,!@" + failed, {"web1", "web3"}, ""},
        {"@" + group, {"web1", "db1"}, ""},
        {"@" + stranger,
         {},
         "--limit @" + stranger + ": " + stranger + " names web9, which is no host or group here"},
        {"@" + empty, {}, "--limit @" + empty + ": " + empty + " lists no host"},
        {"@" + dir / "none", {}, "--limit @" + dir / "none" + ": "},
        // A FIFO would block the read for ever.
        {"@" + fifo, {}, "--limit @" + fifo + ": " + fifo + " is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Result<std::vector<std::string>> taken = selectedNames(inventory, c.limit);
        // Compares the start of the message, because the case of the missing file leaves out the
        // reason that follows the path.
        if (!c.error.empty())
            EXPECT_TRUE(!taken && taken.error().text.starts_with(c.error))
                << (taken ? "taken" : taken.error().text);
        else
            EXPECT_EQ(taken ? taken.value() : std::vector<std::string>{"?"}, c.hosts);
    }
    // all is every host's group: the inventory cannot name one so.
    std::string named = dir.write("named.yaml", "groups:\n  all:\n    hosts: [a]\n");
    FleetOptions fleet;
    fleet.hostsFile = named;
    // Goes through loadInventory, the way a fleet run reads its hosts, and not through the parser
    // alone.
    Result<Inventory> refused = loadInventory(fleet);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "all is the group of every host: give the host or group another name");
}

// ssh takes an option's name in any case, and the first value of each: an inventory or
// --ssh-option may shape the connection, never run a command, open a forward or weaken the
// host's check.
TEST(SshOptionTest, OnlyOptionsThatShapeTheConnectionPass) {
    const char* allowed[] = {
        "Port=2222",
        "port=2222",
        "User=deploy",
        "ConnectTimeout=5",
        "ConnectionAttempts=3",
        "ServerAliveInterval=15",
        "ServerAliveCountMax=3",
        "ProxyJump=deploy@bastion:2222,ssh://jump2",
        "ProxyJump=none",
        "IdentityFile=~/.ssh/id_fleet",
        "IdentitiesOnly=yes",
        "UserKnownHostsFile=/etc/morl/known_hosts",
        "GlobalKnownHostsFile=/dev/null",
        "HostKeyAlias=web1",
        "Ciphers=aes256-gcm@openssh.com",
        "KexAlgorithms=curve25519-sha256",
        "HostKeyAlgorithms=ssh-ed25519",
        "Compression=yes",
        "AddressFamily=inet",
        "BindAddress=10.0.0.1",
        "StrictHostKeyChecking=yes",
        "stricthostkeychecking=ask",
        "UpdateHostKeys=no",
        "GSSAPIAuthentication=no",
        "ControlMaster=no",
        "ControlPath=none",
        "BatchMode=yes",
        "HostName=10.0.0.7",
    };
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that has none.
    for (const char* option : allowed)
        EXPECT_TRUE(checkSshOption(option))
            << option << ": " << checkSshOption(option).error().text;

    struct Refused {
        const char* option;
        const char* error;
    };
    // Three kinds of refusal. Where the name itself is barred, the message gives the name as the
    // user wrote it, with the reason. Where only the value is barred, as in BatchMode=no, it
    // quotes the whole option. Where the value is malformed, it says what was expected. EscapeChar
    // stands for names on no special list: what is not known to shape the connection is refused.
    const Refused refused[] = {
        {"ProxyCommand=nc %h %p",
         "ProxyCommand is not allowed (it runs a command on this machine)"},
        {"proxycommand=sh -c x", "proxycommand is not allowed (it runs a command on this machine)"},
        {"LocalCommand=id", "LocalCommand is not allowed (it runs a command on this machine)"},
        {"PermitLocalCommand=yes", "PermitLocalCommand is not allowed (it runs a command"},
        {"KnownHostsCommand=/bin/cat", "KnownHostsCommand is not allowed (it runs a command"},
        {"Match=exec true", "Match is not allowed (it can run a command on this machine)"},
        {"PKCS11Provider=/tmp/x.so", "PKCS11Provider is not allowed (it loads a library"},
        {"RemoteCommand=id", "RemoteCommand is not allowed (it replaces the command morl runs"},
        {"LocalForward=8080 localhost:80", "LocalForward is not allowed (it opens a forward"},
        {"RemoteForward=9000 intranet:443", "RemoteForward is not allowed (it opens a forward"},
        {"DynamicForward=1080", "DynamicForward is not allowed (it opens a forward"},
        {"Tunnel=yes", "Tunnel is not allowed (it opens a forward"},
        {"ForwardAgent=yes", "ForwardAgent is not allowed (it hands your agent to the host)"},
        {"ForwardX11=yes", "ForwardX11 is not allowed (it hands your display to the host)"},
        {"StrictHostKeyChecking=no",
         "StrictHostKeyChecking=no is not allowed (it weakens the check of the host's key)"},
        {"StrictHostKeyChecking=accept-new",
         "StrictHostKeyChecking=accept-new is not allowed (it weakens the check"},
        {"StrictHostKeyChecking=off", "StrictHostKeyChecking=off is not allowed (it weakens"},
        {"UserKnownHostsFile=/dev/null",
         "UserKnownHostsFile=/dev/null is not allowed (it drops every known host key)"},
        {"VerifyHostKeyDNS=yes", "VerifyHostKeyDNS is not allowed (it takes the host's key"},
        {"LogLevel=QUIET", "LogLevel is not allowed (it can hide ssh's warnings"},
        {"SetEnv=LD_PRELOAD=/x", "SetEnv is not allowed (it changes the environment of morl"},
        {"ControlPersist=yes", "ControlPersist is not allowed (it keeps a connection open"},
        {"ControlMaster=auto", "ControlMaster=auto is not allowed (it shares connections"},
        {"BatchMode=no", "BatchMode=no is not allowed (it would let ssh ask for a password)"},
        {"EscapeChar=~", "EscapeChar is not allowed (only options that shape the connection"},
        {"Port=0", "Port=0: expected a port number from 1 to 65535"},
        {"User=a;b", "User=a;b: expected letters"},
        {"ProxyJump=$(id)", "ProxyJump=$(id): expected [user@]host[:port]"},
        {"ProxyJump=-oProxyCommand=x", "ProxyJump=-oProxyCommand=x: expected [user@]host"},
        {"HostName=a b", "HostName=a b: expected a host name or address"},
        {"-oProxyCommand=x", "-oProxyCommand=x: expected NAME=VALUE"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.option);
        Result<void> checked = checkSshOption(r.option);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().text.starts_with(r.error)) << checked.error().text;
    }

    // Where it came from: the inventory's place, or the command line.
    Result<Inventory> read = parseInventoryYaml(
        "hosts:\n  web1:\n    ssh-options:\n      - Port=22\n      - ProxyCommand=nc %h %p\n",
        "site.yaml");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "site.yaml:5: host web1: ssh-options: ProxyCommand is not "
                                 "allowed (it runs a command on this machine)");
    FleetOptions fleet;
    fleet.hosts = {"web1"};
    // The good option comes first here too, so the check must go on past it. The message starts
    // with the command line's option, since there is no file to point to.
    fleet.sshOptions = {"Port=22", "RemoteForward=9000 intranet:443"};
    Result<Inventory> given = loadInventory(fleet);
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().text, "--ssh-option RemoteForward is not allowed (it opens a forward "
                                  "between the machines)");
}

// The orders work on positions in the inventory and rearrange the given vector in place.
TEST(SelectionTest, OrderSortsOrShufflesEveryHostOnce) {
    Inventory inventory = fleetOf();
    std::vector<std::size_t> all = {0, 1, 2, 3, 4};
    std::vector<std::size_t> sorted = all;
    orderHosts(sorted, inventory, HostOrder::sorted);
    EXPECT_EQ(sorted, (std::vector<std::size_t>{3, 4, 0, 1, 2})); // db1 db2 web1 web2 web3
    std::vector<std::size_t> kept = all;
    orderHosts(kept, inventory, HostOrder::inventory);
    EXPECT_EQ(kept, all);
    // Collects the distinct orders seen. Five hosts have 120 orders, so fifty fair shuffles that
    // all agree are practically impossible, while asking for a difference between just two would
    // fail once in 120 runs.
    std::set<std::vector<std::size_t>> seen;
    for (int i = 0; i < 50; ++i) {
        std::vector<std::size_t> shuffled = all;
        orderHosts(shuffled, inventory, HostOrder::shuffle);
        // A shuffle may move hosts but must not drop or repeat one, or a host would be skipped or
        // run twice.
        EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), all.begin()));
        seen.insert(shuffled);
    }
    EXPECT_GT(seen.size(), 1u) << "fifty shuffles of five hosts all alike";
    // The order is called shuffle; a name outside the known ones is an error, not a fallback to a
    // default.
    EXPECT_FALSE(parseOrder("random"));
}

TEST(SelectionTest, AmountsAreCountsOrPercentages) {
    struct Case {
        const char* text;
        // The smallest value the option accepts: 0 passes with a minimum of 0 and is refused with
        // a minimum of 1.
        std::size_t minimum;
        bool ok;
        std::size_t value;
        bool percent;
    };
    // A percentage keeps the number as written, 20 for 20%, and ends at 100. Signs, fractions,
    // trailing letters and a bare % are refused instead of being read in part.
    const Case cases[] = {
        {"2", 1, true, 2, false},     {"20%", 1, true, 20, true}, {"100%", 1, true, 100, true},
        {"0", 0, true, 0, false},     {"0%", 0, true, 0, true},   {"0", 1, false, 0, false},
        {"101%", 1, false, 0, false}, {"", 1, false, 0, false},   {"%", 1, false, 0, false},
        {"-1", 0, false, 0, false},   {"2x", 1, false, 0, false}, {"1.5", 1, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<HostAmount> amount = parseAmount(c.text, "--serial", c.minimum);
        // Stops the test on a wrong outcome, because the lines after it read either the value or
        // the error.
        ASSERT_EQ(static_cast<bool>(amount), c.ok);
        if (c.ok) {
            EXPECT_EQ(amount.value().value, c.value);
            EXPECT_EQ(amount.value().percent, c.percent);
        } else {
            // The message repeats the option and the text as given; for an empty text that makes
            // \"--serial : \".
            EXPECT_TRUE(amount.error().text.starts_with("--serial " + std::string(c.text) + ": "));
        }
    }
}

// Splits a list of hosts into batches of the size that serial asks for, the last one taking what
// remains.
TEST(SelectionTest, BatchesFollowOneAnotherInOrder) {
    struct Case {
        std::size_t hosts;
        HostAmount serial;
        std::vector<std::size_t> sizes;
    };
    // A serial of 0 means one batch with all hosts, and a size above the number of hosts gives the
    // same. Percentages are taken of the whole list and rounded down: 50% of 7 is 3.5, so 3, 3 and
    // 1. 20% of 3 is 0.6, which would be 0 and never advance, so it is raised to 1. No hosts give
    // no batches, not an empty one.
    const Case cases[] = {
        {5, {0, false}, {5}},
        {5, {2, false}, {2, 2, 1}},
        {5, {5, false}, {5}},
        {5, {9, false}, {5}},
        {10, {20, true}, {2, 2, 2, 2, 2}},
        {5, {20, true}, {1, 1, 1, 1, 1}},
        {3, {20, true}, {1, 1, 1}}, // rounded down, at least 1
        {7, {50, true}, {3, 3, 1}},
        {4, {100, true}, {4}},
        {0, {2, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hosts) + " hosts, serial " + std::to_string(c.serial.value) +
                     (c.serial.percent ? "%" : ""));
        std::vector<std::size_t> hosts(c.hosts);
        // Values starting at 10 differ from their positions in the list, so a result built from
        // positions instead of the given hosts would show.
        for (std::size_t i = 0; i < c.hosts; ++i)
            hosts[i] = 10 + i;
        std::vector<std::vector<std::size_t>> batches = hostBatches(hosts, c.serial);
        std::vector<std::size_t> sizes, joined;
        for (const auto& batch : batches) {
            sizes.push_back(batch.size());
            joined.insert(joined.end(), batch.begin(), batch.end());
        }
        EXPECT_EQ(sizes, c.sizes);
        // Joined again, the batches must give the list itself: nothing lost, repeated or moved.
        EXPECT_EQ(joined, hosts);
    }
}

// Reaching the limit is still allowed; one failure beyond it is too many.
TEST(SelectionTest, MaxFailIsExceededOnlyBeyondIt) {
    struct Case {
        HostAmount maxFail;
        std::size_t failures, total;
        bool exceeded;
    };
    // A percentage is compared with the exact share of failures: 1 of 5 is 20% and does not exceed
    // 20%, 2 of 5 is 40% and does. 1 of 3 is about 33% and exceeds 25%, so the allowed 0.75 of a
    // host is not rounded up to 1. With 0 or 0% the first failure is too many, and with 100% even
    // 5 of 5 is not.
    const Case cases[] = {
        {{0, false}, 0, 5, false}, {{0, false}, 1, 5, true},   {{1, false}, 1, 5, false},
        {{1, false}, 2, 5, true},  {{20, true}, 1, 5, false},  {{20, true}, 2, 5, true},
        {{0, true}, 1, 5, true},   {{100, true}, 5, 5, false}, {{25, true}, 1, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxFail.value) + (c.maxFail.percent ? "% " : " ") +
                     std::to_string(c.failures) + "/" + std::to_string(c.total));
        EXPECT_EQ(failuresExceed(c.maxFail, c.failures, c.total), c.exceeded);
    }
}

TEST(RemoteCommandTest, BecomeRunsMorlThroughSudoWithoutPrompt) {
    std::vector<std::string> argv = {"morl", "apply", "--bundle", "-"};
    EXPECT_EQ(remoteCommand(argv, false), argv);
    // With -n, sudo fails instead of asking for a password. It has to stand before morl, because
    // what follows the command's name belongs to morl.
    EXPECT_EQ(remoteCommand(argv, true),
              (std::vector<std::string>{"sudo", "-n", "morl", "apply", "--bundle", "-"}));
}

} // namespace
} // namespace morl::client
