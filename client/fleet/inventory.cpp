/*
 * Turns the hosts of a fleet command into a checked list and prints it on request. loadInventory()
 * takes names from the command line or a file; a YAML file goes through InventoryReader, which
 * first collects hosts and groups, then works out each host's settings from its groups down to its
 * own. Variables stay apart as layers, least specific first, until hostVariables() folds them. The
 * ssh options of the inventory and of the command line pass the same checkSshOption(), which knows
 * a fixed table of allowed names. runInventoryList() joins loading, selection and order and writes
 * YAML or JSON.
 */
#include "inventory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "base/fd.h"
#include "client/output.h"
#include "client/project/input_files.h"
#include "client/project/variables.h"
#include "client/project/yaml_errors.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/scalar.h"
#include "fleet.h"
#include "selection.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// What a host or a group sets for its hosts; unset fields leave the less specific value.
struct Settings {
    std::optional<std::string> address, user;
    std::optional<int> port;
    std::optional<bool> become;
    std::vector<std::string> sshOptions;
    // "vars:" with nothing after it gives an empty mapping here, not an unset field. over() leaves
    // this member alone, since build() keeps variables as separate layers.
    std::optional<yaml::Mapping> vars;
};

// A group as the file writes it, its members still mere names. The line is kept because depths()
// and build() report errors when the node of the group is no longer at hand.
struct Group {
    std::string name;
    unsigned line = 0;
    std::vector<std::string> hosts;
    std::vector<std::string> children;
    Settings settings;
};

// Works in two phases: readRoot() fills hosts_, hostOrder_ and groups_ and checks the form of each
// entry; build() then checks what the names refer to and merges. An object serves one read(), and
// the text behind text_ must outlive it.
class InventoryReader {
public:
    InventoryReader(std::string_view text, std::string name)
        : text_(text), name_(std::move(name)) {}

    Result<Inventory> read() {
        yaml::Parser parser(text_);
        Result<const yaml::Tree*> tree = parser.next();
        if (!tree)
            return Error{describeYamlError(name_, text_, tree.error())};
        // No tree and no error means that the text holds no document.
        if (tree.value() == nullptr)
            return Error{name_ + ": lists no hosts"};
        yaml::NodeRef root = parser.resolve({tree.value(), 0});
        if (Result<void> r = readRoot(parser, root); !r)
            return r.error();
        // Asked for only to refuse a second document, or broken text after the first, instead of
        // silently ignoring what stands there.
        Result<const yaml::Tree*> more = parser.next();
        if (!more)
            return Error{describeYamlError(name_, text_, more.error())};
        if (more.value() != nullptr)
            return Error{at(parser.resolve({more.value(), 0})) + "an inventory is one document"};
        return build();
    }

private:
    std::string at(yaml::NodeRef ref) const {
        return name_ + ":" + std::to_string(ref.node().line) + ": ";
    }

    // Only an untagged plain scalar can be null: a quoted "null" or "~" is a text like any other.
    static bool isNull(yaml::NodeRef ref) {
        const yaml::Node& node = ref.node();
        return node.kind == yaml::NodeKind::scalar && node.style == yaml::ScalarStyle::plain &&
               ref.tag().empty() && yaml::resolvePlain(ref.text()).is<yaml::Null>();
    }

    static const char* kindName(yaml::NodeRef ref) {
        switch (ref.node().kind) {
        case yaml::NodeKind::mapping:
            return "a mapping";
        case yaml::NodeKind::sequence:
            return "a sequence";
        default:
            return "a scalar";
        }
    }

    // Calls each(key, keyRef, value) for every entry of a mapping node.
    template <class Each>
    Result<void> entries(yaml::Parser& parser, yaml::NodeRef ref, const std::string& what,
                         Each each) {
        ref = parser.resolve(ref);
        // A null counts as an empty mapping, so a host can be listed as "web1:" with no fields.
        if (isNull(ref))
            return {};
        if (ref.node().kind != yaml::NodeKind::mapping)
            return Error{at(ref) + what + ": expected a mapping, found " + kindName(ref)};
        std::set<std::string> seen;
        // The children of a mapping alternate between key and value, so each step goes two
        // siblings on.
        for (yaml::NodeRef key = ref.firstChild(); key && key.next(); key = key.next().next()) {
            yaml::NodeRef k = parser.resolve(key);
            if (k.node().kind != yaml::NodeKind::scalar)
                return Error{at(k) + what + ": expected names as keys"};
            std::string name(k.text());
            // Refused here because each() stores by name: a second entry would overwrite a host's
            // settings while its name stood twice in hostOrder_.
            if (!seen.insert(name).second)
                return Error{at(k) + what + ": " + name + " is given twice"};
            if (Result<void> r = each(name, k, parser.resolve(key.next())); !r)
                return r;
        }
        return {};
    }

    // Asks for any scalar but null, whatever a plain one would resolve to: an unquoted 123 is
    // taken as the text "123".
    Result<std::string> text(yaml::NodeRef ref, const std::string& what) {
        if (ref.node().kind != yaml::NodeKind::scalar || isNull(ref))
            return Error{at(ref) + what + ": expected a text, found " +
                         (isNull(ref) ? "nothing" : kindName(ref))};
        return std::string(ref.text());
    }

    Result<std::vector<std::string>> texts(yaml::Parser& parser, yaml::NodeRef ref,
                                           const std::string& what) {
        std::vector<std::string> out;
        // An empty field means an empty list. Inside a sequence, by contrast, a null item is an
        // error, since text() refuses it.
        if (isNull(ref))
            return out;
        if (ref.node().kind != yaml::NodeKind::sequence)
            return Error{at(ref) + what + ": expected a sequence, found " + kindName(ref)};
        for (yaml::NodeRef item = ref.firstChild(); item; item = item.next()) {
            Result<std::string> t = text(parser.resolve(item), what);
            if (!t)
                return t.error();
            out.push_back(std::move(t).value());
        }
        return out;
    }

    // One of the fields that hosts and groups share; false when key is none of them.
    Result<bool> setting(yaml::Parser& parser, const std::string& key, yaml::NodeRef value,
                         const std::string& what, Settings& settings) {
        // Prefixes the messages with the place of the field, as in "host web1: port".
        std::string field = what + ": " + key;
        if (key == "user") {
            Result<std::string> user = text(value, field);
            if (!user)
                return user.error();
            if (Result<void> r = checkUser(user.value()); !r)
                return Error{at(value) + field + ": " + r.error().text};
            settings.user = std::move(user).value();
        } else if (key == "port") {
            // Only a plain scalar is resolved. A quoted "22", a word or a sequence yields no
            // integer, so number becomes 0 and the range check below refuses it with the same
            // message as 70000.
            yaml::Value port = value.node().kind == yaml::NodeKind::scalar &&
                                       value.node().style == yaml::ScalarStyle::plain
                                   ? yaml::resolvePlain(value.text())
                                   : yaml::Value();
            std::int64_t number = port.is<std::int64_t>() ? port.as<std::int64_t>() : 0;
            if (number < 1 || number > 65535)
                return Error{at(value) + field + ": expected a port number from 1 to 65535"};
            settings.port = static_cast<int>(number);
        } else if (key == "become") {
            // As with the port, quotes make a text: "true" in quotes is refused, a plain true is
            // taken.
            yaml::Value become = value.node().kind == yaml::NodeKind::scalar &&
                                         value.node().style == yaml::ScalarStyle::plain
                                     ? yaml::resolvePlain(value.text())
                                     : yaml::Value();
            if (!become.is<bool>())
                return Error{at(value) + field + ": expected true or false"};
            settings.become = become.as<bool>();
        } else if (key == "ssh-options") {
            Result<std::vector<std::string>> options = texts(parser, value, field);
            if (!options)
                return options.error();
            // Each option refused at its own line.
            yaml::NodeRef item = value.firstChild();
            // item walks the nodes in step with the texts: texts() gave one text for each child,
            // in order. For a null value there are no options and item is not used.
            for (const std::string& option : options.value()) {
                if (Result<void> r = checkSshOption(option); !r)
                    return Error{at(parser.resolve(item)) + field + ": " + r.error().text};
                item = item.next();
            }
            settings.sshOptions = std::move(options).value();
        } else if (key == "vars") {
            // Told apart from an absent field: the layer exists but is empty.
            if (isNull(value)) {
                settings.vars = yaml::Mapping();
            } else {
                Result<yaml::Mapping> vars = varsLayerOf(parser, value, name_);
                if (!vars)
                    return vars.error();
                settings.vars = std::move(vars).value();
            }
        } else {
            // Left to the caller to report, since a host and a group name different fields in
            // their messages.
            return false;
        }
        return true;
    }

    Result<void> readRoot(yaml::Parser& parser, yaml::NodeRef root) {
        if (isNull(root))
            return Error{name_ + ": lists no hosts"};
        // The two sections may stand in either order: a group's references to hosts and to other
        // groups are looked up in build(), after both have been read.
        return entries(
            parser, root, "inventory",
            [&](const std::string& key, yaml::NodeRef k, yaml::NodeRef value) -> Result<void> {
                if (key == "hosts")
                    return entries(
                        parser, value, "hosts",
                        [&](const std::string& name, yaml::NodeRef nameRef, yaml::NodeRef fields) {
                            return readHost(parser, name, nameRef, fields);
                        });
                if (key == "groups")
                    return entries(
                        parser, value, "groups",
                        [&](const std::string& name, yaml::NodeRef nameRef, yaml::NodeRef fields) {
                            return readGroup(parser, name, nameRef, fields);
                        });
                return Error{at(k) + "unknown field " + key + ": expected hosts or groups"};
            });
    }

    Result<void> readHost(yaml::Parser& parser, const std::string& name, yaml::NodeRef nameRef,
                          yaml::NodeRef fields) {
        if (Result<void> r = checkHost(name); !r)
            return Error{at(nameRef) + r.error().text};
        std::string what = "host " + name;
        Settings settings;
        Result<void> fieldsRead = entries(
            parser, fields, what,
            [&](const std::string& key, yaml::NodeRef k, yaml::NodeRef value) -> Result<void> {
                // Handled here and not in setting(), because an address belongs to one host: in a
                // group it is an unknown field.
                if (key == "address") {
                    Result<std::string> address = text(value, what + ": address");
                    if (!address)
                        return address.error();
                    if (Result<void> r = checkHost(address.value()); !r)
                        return Error{at(value) + what + ": address: " + r.error().text};
                    settings.address = std::move(address).value();
                    return {};
                }
                Result<bool> known = setting(parser, key, value, what, settings);
                if (!known)
                    return known.error();
                if (!known.value())
                    return Error{at(k) + what + ": unknown field " + key + hostFields};
                return {};
            });
        if (!fieldsRead)
            return fieldsRead;
        // Reached only when the fields were read without error. hosts_ sorts by name, so the order
        // of the file has to be kept beside it.
        hostOrder_.push_back(name);
        hosts_[name] = std::move(settings);
        return {};
    }

    Result<void> readGroup(yaml::Parser& parser, const std::string& name, yaml::NodeRef nameRef,
                           yaml::NodeRef fields) {
        std::string what = "group " + name;
        // Group names follow the same rules as host names.
        if (Result<void> r = checkHost(name); !r)
            return Error{at(nameRef) + what + ": " + r.error().text};
        Group group{name, nameRef.node().line, {}, {}, {}};
        Result<void> fieldsRead = entries(
            parser, fields, what,
            [&](const std::string& key, yaml::NodeRef k, yaml::NodeRef value) -> Result<void> {
                // Only the form of the member names is checked here: a group may name children
                // defined further down, and hosts that are defined nowhere else.
                if (key == "hosts" || key == "children") {
                    Result<std::vector<std::string>> names =
                        texts(parser, value, what + ": " + key);
                    if (!names)
                        return names.error();
                    for (const std::string& member : names.value())
                        if (Result<void> r = checkHost(member); !r)
                            return Error{at(value) + what + ": " + key + ": " + r.error().text};
                    (key == "hosts" ? group.hosts : group.children) = std::move(names).value();
                    return {};
                }
                Result<bool> known = setting(parser, key, value, what, group.settings);
                if (!known)
                    return known.error();
                if (!known.value())
                    return Error{at(k) + what + ": unknown field " + key + groupFields};
                return {};
            });
        if (!fieldsRead)
            return fieldsRead;
        groups_.push_back(std::move(group));
        return {};
    }

    // Every group's depth below the groups nobody names as a child; refuses cycles and
    // children that are not defined.
    Result<std::map<std::string, std::size_t>> depths() {
        // Points into groups_, which must not grow while the map is in use; reading has ended by
        // now.
        std::map<std::string, const Group*> byName;
        for (const Group& group : groups_)
            byName[group.name] = &group;
        std::map<std::string, std::size_t> depth;
        std::set<std::string> isChild;
        for (const Group& group : groups_) {
            // Hosts and groups share one set of names. This finds clashes with the hosts defined
            // under "hosts"; build() finds those with hosts that only groups name.
            if (hosts_.contains(group.name))
                return Error{name_ + ":" + std::to_string(group.line) + ": group " + group.name +
                             " has the name of a host"};
            for (const std::string& child : group.children) {
                if (!byName.contains(child))
                    return Error{name_ + ":" + std::to_string(group.line) + ": group " +
                                 group.name + ": children: no group " + child};
                isChild.insert(child);
            }
        }
        // Longest path from a top group; a path longer than the number of groups is a cycle.
        std::vector<std::pair<const Group*, std::size_t>> stack;
        // The walk starts from the groups that are nobody's child. If a and b contain each other
        // and nothing else leads to them, neither is a start and neither ever gets a depth.
        for (const Group& group : groups_)
            if (!isChild.contains(group.name))
                stack.emplace_back(&group, 0);
        while (!stack.empty()) {
            auto [group, d] = stack.back();
            stack.pop_back();
            // Without a cycle, n groups allow at most n - 1 steps. A greater d than n therefore
            // proves a cycle, and going on would never end; a depth of n has been recorded on the
            // way, which the loop below finds.
            if (d > groups_.size())
                break;
            // A group is taken again only for a longer path. With all above web and app, and web
            // above app, app may first get 1 straight from all and then 2 through web; its
            // children are then pushed again with the greater depth.
            if (depth.contains(group->name) && depth[group->name] >= d)
                continue;
            depth[group->name] = d;
            for (const std::string& child : group->children)
                stack.emplace_back(byName[child], d + 1);
        }
        // Refuses groups without a depth, which the walk did not reach, and depths that only a
        // cycle can give. Three groups top, a and b, with a and b containing each other, go 0, 1,
        // 2, and then a gets 3, which is the number of groups.
        for (const Group& group : groups_)
            if (!depth.contains(group.name) || depth[group.name] >= groups_.size())
                return Error{name_ + ":" + std::to_string(group.line) + ": group " + group.name +
                             " contains itself through its children"};
        return depth;
    }

    // Lays from over into: a set field replaces, an unset one leaves what is there. Callers must
    // go from the least specific settings to the most specific, for the scalars as well as for the
    // ssh options.
    static void over(Settings& into, const Settings& from) {
        if (from.address)
            into.address = from.address;
        if (from.user)
            into.user = from.user;
        if (from.port)
            into.port = from.port;
        if (from.become)
            into.become = from.become;
        // ssh keeps an option's first value: the more specific go first.
        into.sshOptions.insert(into.sshOptions.begin(), from.sshOptions.begin(),
                               from.sshOptions.end());
    }

    Result<Inventory> build() {
        // Goes first because it also validates: what follows relies on children that exist and on
        // the absence of cycles.
        Result<std::map<std::string, std::size_t>> depth = depths();
        if (!depth)
            return depth.error();
        std::map<std::string, const Group*> byName;
        for (const Group& group : groups_)
            byName[group.name] = &group;
        // Hosts only named in groups are hosts too, after those defined.
        for (const Group& group : groups_)
            for (const std::string& host : group.hosts)
                if (!hosts_.contains(host)) {
                    // A host that is not defined but bears a group's name is most likely meant as
                    // a child, so it is refused instead of becoming a new host.
                    if (byName.contains(host))
                        return Error{name_ + ":" + std::to_string(group.line) + ": group " +
                                     group.name + ": hosts: " + host + " is a group"};
                    // Entered at once, so that a second group naming the same host finds it and
                    // hostOrder_ holds it once.
                    hosts_[host] = Settings{};
                    hostOrder_.push_back(host);
                }
        // The groups of each host: those naming it, and every group above them.
        std::map<std::string, std::set<std::string>> memberOf;
        for (const Group& group : groups_)
            for (const std::string& host : group.hosts)
                memberOf[host].insert(group.name);
        // Each pass adds the parents of the groups a host already has, until a pass adds nothing.
        // With a above b, b above c, and the groups defined in that order, a host of c gains b in
        // the first pass, a in the second, and the third ends the loop. It must end, since the
        // sets only grow and hold no more than the groups there are.
        bool grew = true;
        while (grew) {
            grew = false;
            for (const Group& group : groups_)
                for (const std::string& child : group.children)
                    for (auto& [host, groups] : memberOf)
                        if (groups.contains(child) && groups.insert(group.name).second)
                            grew = true;
        }
        // The place of each group in the file, which decides between groups of equal depth.
        std::map<std::string, std::size_t> defined;
        for (std::size_t i = 0; i < groups_.size(); ++i)
            defined[groups_[i].name] = i;

        Inventory inventory;
        for (const std::string& name : hostOrder_) {
            std::vector<std::string> groups(memberOf[name].begin(), memberOf[name].end());
            // Sorts from general to specific: the smaller depth first, then the earlier
            // definition. For db and web, both at depth 1 with db defined first, web comes later
            // and so wins where both set a field.
            std::sort(groups.begin(), groups.end(),
                      [&](const std::string& a, const std::string& b) {
                          return std::pair(depth.value()[a], defined[a]) <
                                 std::pair(depth.value()[b], defined[b]);
                      });
            Settings merged;
            InventoryHost host;
            host.name = name;
            for (const std::string& group : groups) {
                const Settings& s = byName[group]->settings;
                over(merged, s);
                // Pushed in the same order as the settings are merged, so layers run from the top
                // group down to the host.
                if (s.vars)
                    host.layers.push_back(*s.vars);
            }
            const Settings& own = hosts_[name];
            // Last, so that what the host sets itself beats what its groups say.
            over(merged, own);
            if (own.vars)
                host.layers.push_back(*own.vars);
            // Without an address of its own the host is reached by its name. An unset user or port
            // stays unset, while become falls back to false.
            host.address = merged.address.value_or(name);
            host.user = merged.user;
            host.port = merged.port;
            host.become = merged.become.value_or(false);
            host.sshOptions = std::move(merged.sshOptions);
            // Moved only here, after the loop above has gone through the names.
            host.groups = std::move(groups);
            inventory.push_back(std::move(host));
        }
        // Reached when the sections are there but name no host, as with an empty "hosts:" or
        // groups without members.
        if (inventory.empty())
            return Error{name_ + ": lists no hosts"};
        return inventory;
    }

    // Appended to the "unknown field" messages. The list has to be kept in step with readHost()
    // and setting(), the one below with readGroup() and setting().
    static constexpr const char* hostFields =
        ": expected address, user, port, become, ssh-options or vars";
    static constexpr const char* groupFields =
        ": expected hosts, children, user, port, become, ssh-options or vars";

    // A view, not a copy; used for parsing and to describe YAML errors.
    std::string_view text_;
    std::string name_;
    std::map<std::string, Settings> hosts_;
    std::vector<std::string> hostOrder_;
    std::vector<Group> groups_;
};

// Converts recursively and keeps the type where JSON has one. Signed and unsigned integers are
// tried separately, so that a number beyond the signed 64-bit range is not forced into it.
json::value jsonOf(const yaml::Value& value) {
    if (value.is<yaml::Null>())
        return nullptr;
    if (value.is<bool>())
        return value.as<bool>();
    if (value.is<std::int64_t>())
        return value.as<std::int64_t>();
    if (value.is<std::uint64_t>())
        return value.as<std::uint64_t>();
    if (value.is<double>())
        return value.as<double>();
    if (value.is<std::string>())
        return json::string(value.as<std::string>());
    if (value.is<yaml::Sequence>()) {
        json::array out;
        for (const yaml::Value& item : value.as<yaml::Sequence>())
            out.push_back(jsonOf(item));
        return out;
    }
    if (value.is<yaml::Mapping>()) {
        json::object out;
        // JSON names are texts, so any other key is written as YAML would write it: the key 80
        // becomes "80".
        for (const auto& [key, item] : value.as<yaml::Mapping>())
            out[key.is<std::string>() ? key.as<std::string>() : yaml::writtenScalar(key)] =
                jsonOf(item);
        return out;
    }
    // Whatever kind of value is left has no JSON counterpart here and goes out as its YAML text.
    return json::string(yaml::writtenScalar(value));
}

} // namespace

// Goes by the ending alone, and case counts: hosts.YAML is read as a plain list.
bool isYamlInventory(std::string_view path) {
    return path.ends_with(".yaml") || path.ends_with(".yml");
}

// name serves only for messages; the text is not kept beyond the call.
Result<Inventory> parseInventoryYaml(std::string_view text, const std::string& name) {
    return InventoryReader(text, name).read();
}

Result<void> checkUser(const std::string& user) {
    if (user.empty())
        return Error{"an empty user"};
    // A leading "-" could make a command line read the name as an option. The empty text is
    // refused first, since front() needs a character.
    if (user.front() == '-')
        return Error{"user " + user + ": must not start with \"-\""};
    for (char c : user)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return Error{"user " + user + ": only letters, digits, \".\", \"_\" and \"-\""};
    return {};
}

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// False for an empty value too, which lets callers look at front() once this has returned true.
bool onlyOf(std::string_view value, std::string_view extra) {
    return !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               extra.find(c) != std::string_view::npos;
    });
}

// The options an inventory or --ssh-option may give ssh: those that only shape the connection.
// A value is checked where a wrong one would run something or weaken the host's check (a text
// starting "it " says why it is not allowed, any other what is expected); null means any
// value.
using ValueCheck = const char* (*)(std::string_view value);

const char* portValue(std::string_view value) {
    int port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole value must be the number: "22x" stops the conversion before the end, and an empty
    // value or one too large for int sets ec.
    return ec == std::errc() && end == value.data() + value.size() && port >= 1 && port <= 65535
               ? nullptr
               : "expected a port number from 1 to 65535";
}
const char* userValue(std::string_view value) {
    // Shares the rule of the user field but gives its own text, since checkSshOption() puts the
    // option in front of it.
    return checkUser(std::string(value)) ? nullptr
                                         : "expected letters, digits, \".\", \"_\" and \"-\"";
}
const char* hostNameValue(std::string_view value) {
    // The colon and the percent sign let IPv6 addresses with a zone through. The order of the two
    // tests matters: front() is read only when onlyOf() has ruled out an empty value.
    return onlyOf(value, "._-:%") && value.front() != '-' ? nullptr
                                                          : "expected a host name or address";
}
// Jump hosts as ssh takes them: [user@]host[:port] or ssh:// URIs, comma-separated, or none;
// nothing a shell would read as more than a word, since ssh hands them to one.
const char* jumpValue(std::string_view value) {
    // The set leaves out blanks, quotes, "$", ";" and the other characters with a meaning to a
    // shell.
    if (!onlyOf(value, "._-:@,[]/"))
        return "expected [user@]host[:port], comma-separated, or none";
    // The bound includes size() so that an empty last hop is seen: for "a," start becomes 2, the
    // size, the hop there is empty and the value is refused. After a last hop without comma, start
    // is set past the size and the loop ends.
    for (std::size_t start = 0; start <= value.size();) {
        std::size_t comma = value.find(',', start);
        std::string_view hop = value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (hop.empty() || hop.front() == '-')
            return "expected [user@]host[:port], comma-separated, or none";
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    }
    return nullptr;
}
const char* strictValue(std::string_view value) {
    std::string v = lowered(value);
    // Takes the two settings that never accept an unknown key unasked; "no", "off" and
    // "accept-new" are refused.
    return v == "yes" || v == "ask" ? nullptr : "it weakens the check of the host's key";
}
const char* knownHostsValue(std::string_view value) {
    std::string v = lowered(value);
    return v == "/dev/null" || v == "none" ? "it drops every known host key" : nullptr;
}
const char* yesValue(std::string_view value) {
    return lowered(value) == "yes" ? nullptr : "it would let ssh ask for a password";
}
const char* noValue(std::string_view value) {
    // The message speaks of shared connections, so this check suits ControlMaster and not just any
    // option that has to be "no".
    return lowered(value) == "no" ? nullptr : "it shares connections between runs";
}
const char* noneValue(std::string_view value) {
    return lowered(value) == "none" ? nullptr : "it shares connections between runs";
}

// An entry with a null check takes any value, even an empty one, apart from control characters,
// which checkSshOption() refuses for every option.
struct AllowedOption {
    const char* name;
    ValueCheck check;
};

// This table alone decides what is allowed. It is searched before refusedOptions, so a name in
// both would be allowed. Spelling in any case will do, as both sides are lowered before they are
// compared.
const AllowedOption allowedOptions[] = {
    {"AddressFamily", nullptr},
    {"BatchMode", yesValue},
    {"BindAddress", nullptr},
    {"BindInterface", nullptr},
    {"CASignatureAlgorithms", nullptr},
    {"CertificateFile", nullptr},
    {"CheckHostIP", nullptr},
    {"Ciphers", nullptr},
    {"Compression", nullptr},
    {"ConnectionAttempts", nullptr},
    {"ConnectTimeout", nullptr},
    {"ControlMaster", noValue},
    {"ControlPath", noneValue},
    {"FingerprintHash", nullptr},
    {"GlobalKnownHostsFile", nullptr},
    {"GSSAPIAuthentication", nullptr},
    {"HashKnownHosts", nullptr},
    {"HostbasedAcceptedAlgorithms", nullptr},
    {"HostKeyAlgorithms", nullptr},
    {"HostKeyAlias", hostNameValue},
    {"HostName", hostNameValue},
    {"IdentitiesOnly", nullptr},
    {"IdentityFile", nullptr},
    {"IPQoS", nullptr},
    {"KbdInteractiveAuthentication", nullptr},
    {"KexAlgorithms", nullptr},
    {"MACs", nullptr},
    {"NumberOfPasswordPrompts", nullptr},
    {"PasswordAuthentication", nullptr},
    {"Port", portValue},
    {"PreferredAuthentications", nullptr},
    {"ProxyJump", jumpValue},
    {"PubkeyAcceptedAlgorithms", nullptr},
    {"PubkeyAcceptedKeyTypes", nullptr},
    {"PubkeyAuthentication", nullptr},
    {"RekeyLimit", nullptr},
    {"RequiredRSASize", nullptr},
    {"ServerAliveCountMax", nullptr},
    {"ServerAliveInterval", nullptr},
    {"StrictHostKeyChecking", strictValue},
    {"TCPKeepAlive", nullptr},
    {"UpdateHostKeys", nullptr},
    {"User", userValue},
    {"UserKnownHostsFile", knownHostsValue},
};

// Why some options that are not allowed are refused.
struct RefusedOption {
    const char* name;
    // Completes "NAME is not allowed (...)", hence the wording that starts with "it".
    const char* why;
};

constexpr const char* runsCommand = "it runs a command on this machine";
constexpr const char* opensForward = "it opens a forward between the machines";

// Serves only to give a better message: an option taken out of this table stays refused, with the
// general text at the end of checkSshOption().
const RefusedOption refusedOptions[] = {
    {"ProxyCommand", runsCommand},
    {"LocalCommand", runsCommand},
    {"PermitLocalCommand", runsCommand},
    {"KnownHostsCommand", runsCommand},
    {"Match", "it can run a command on this machine"},
    {"ProxyUseFdpass", "it goes with ProxyCommand, which runs a command on this machine"},
    {"PKCS11Provider", "it loads a library into ssh on this machine"},
    {"SecurityKeyProvider", "it loads a library into ssh on this machine"},
    {"Include", "it reads configuration from another file"},
    {"RemoteCommand", "it replaces the command morl runs there"},
    {"LocalForward", opensForward},
    {"RemoteForward", opensForward},
    {"DynamicForward", opensForward},
    {"Tunnel", opensForward},
    {"TunnelDevice", opensForward},
    {"GatewayPorts", opensForward},
    {"ForwardAgent", "it hands your agent to the host"},
    {"ForwardX11", "it hands your display to the host"},
    {"ForwardX11Trusted", "it hands your display to the host"},
    {"GSSAPIDelegateCredentials", "it hands your credentials to the host"},
    {"ControlPersist", "it keeps a connection open in the background"},
    {"VerifyHostKeyDNS", "it takes the host's key from DNS"},
    {"NoHostAuthenticationForLocalhost", "it drops the check of the host's key"},
    {"LogLevel", "it can hide ssh's warnings, a changed host key among them"},
    {"SendEnv", "it changes the environment of morl there"},
    {"SetEnv", "it changes the environment of morl there"},
};

} // namespace

Result<void> checkSshOption(const std::string& option) {
    // The first "=" divides name and value, so a value may hold more of them. Blanks are not
    // trimmed: "Port = 22" is refused because the name would end in a blank.
    std::size_t equals = option.find('=');
    std::string_view name = std::string_view(option).substr(0, equals);
    if (equals == std::string::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return Error{option + ": expected NAME=VALUE, as ssh -o takes it"};
    for (char c : option)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return Error{option + ": holds a control character"};
    std::string_view value = std::string_view(option).substr(equals + 1);
    // ssh reads option names in any case.
    std::string key = lowered(name);
    for (const AllowedOption& allowed : allowedOptions) {
        if (lowered(allowed.name) != key)
            continue;
        if (allowed.check == nullptr)
            return {};
        // The start of the text picks the form: StrictHostKeyChecking=no gives "... is not allowed
        // (it weakens ...)", while Port=0 gives "Port=0: expected a port number from 1 to 65535".
        if (const char* wrong = allowed.check(value))
            return Error{std::string_view(wrong).starts_with("it ")
                             ? option + " is not allowed (" + wrong + ")"
                             : option + ": " + wrong};
        return {};
    }
    for (const RefusedOption& refused : refusedOptions)
        if (lowered(refused.name) == key)
            return Error{std::string(name) + " is not allowed (" + refused.why + ")"};
    // An option that neither table knows is refused as well, so options new to ssh stay out until
    // they are added above.
    return Error{std::string(name) +
                 " is not allowed (only options that shape the connection are; see morl(1))"};
}

Result<Inventory> loadInventory(const FleetOptions& fleet) {
    Inventory inventory;
    for (const std::string& host : fleet.hosts) {
        if (Result<void> r = checkHost(host); !r)
            return r.error();
        // The name doubles as the address; user and port stay unset, become is false, and there
        // are no options, groups or variables.
        inventory.push_back(InventoryHost{host, host, {}, {}, false, {}, {}, {}});
    }
    if (!fleet.hostsFile.empty()) {
        Result<std::string> text = readInputFile(fleet.hostsFile);
        if (!text)
            return text.error();
        if (isYamlInventory(fleet.hostsFile)) {
            Result<Inventory> read = parseInventoryYaml(text.value(), fleet.hostsFile);
            if (!read)
                return read.error();
            inventory = std::move(read).value();
        } else {
            Result<std::vector<std::string>> listed = parseInventory(text.value(), fleet.hostsFile);
            if (!listed)
                return listed.error();
            for (const std::string& host : listed.value())
                inventory.push_back(InventoryHost{host, host, {}, {}, false, {}, {}, {}});
        }
    }
    if (inventory.empty())
        return Error{"no hosts given" + (fleet.hostsFile.empty()
                                             ? std::string()
                                             : " (" + fleet.hostsFile + " lists none)")};
    std::set<std::string> seen;
    // InventoryReader has ruled this out for its own hosts; names from the command line or a plain
    // list meet the check here. Names must be unique because a fleet run keeps its result rows by
    // host name.
    for (const InventoryHost& host : inventory)
        if (!seen.insert(host.name).second)
            return Error{"host " + host.name + " is given twice"};
    // Group names are looked for through the hosts, as the inventory keeps no list of groups of
    // its own.
    for (const InventoryHost& host : inventory)
        if (host.name == allGroup ||
            std::find(host.groups.begin(), host.groups.end(), allGroup) != host.groups.end())
            return Error{std::string(allGroup) +
                         " is the group of every host: give the host or group another name"};
    for (const std::string& option : fleet.sshOptions)
        if (Result<void> r = checkSshOption(option); !r)
            return Error{"--ssh-option " + r.error().text};
    return inventory;
}

yaml::Mapping hostVariables(const InventoryHost& host) {
    yaml::Mapping vars;
    // The order of the layers must be kept, since later ones are the more specific. A host without
    // layers, such as one from a plain list, gets an empty mapping.
    for (const yaml::Mapping& layer : host.layers)
        mergeLayer(vars, layer);
    return vars;
}

// Any error in the inventory, the limit or the order is told and ends with status 2 before
// anything is written to the output.
int runInventoryList(const FleetOptions& fleet, const InventoryListOptions& options) {
    Result<Inventory> inventory = loadInventory(fleet);
    if (!inventory) {
        say(inventory.error().text);
        return 2;
    }
    Result<std::vector<std::size_t>> taken = selectHosts(inventory.value(), fleet.limit);
    if (!taken) {
        say(taken.error().text);
        return 2;
    }
    Result<HostOrder> order = parseOrder(fleet.order);
    if (!order) {
        say(order.error().text);
        return 2;
    }
    // taken holds indices into the inventory. Only these are put in order; the inventory itself
    // stays as it was loaded.
    orderHosts(taken.value(), inventory.value(), order.value());
    json::array list;
    std::string text;
    for (std::size_t i : taken.value()) {
        const InventoryHost& host = inventory.value()[i];
        yaml::Mapping vars = hostVariables(host);
        if (options.json) {
            json::array groups(host.groups.begin(), host.groups.end());
            json::array sshOptions(host.sshOptions.begin(), host.sshOptions.end());
            // A JSON entry carries the same fields for each host, with null for an unset user or
            // port, so that a reader need not test for missing names.
            json::object entry{{"host", host.name},
                               {"address", host.address},
                               {"become", host.become},
                               {"groups", std::move(groups)},
                               {"sshOptions", std::move(sshOptions)},
                               {"vars", jsonOf(yaml::Value(std::move(vars)))}};
            entry["user"] = host.user ? json::value(*host.user) : json::value(nullptr);
            entry["port"] = host.port ? json::value(*host.port) : json::value(nullptr);
            list.push_back(std::move(entry));
            // Needed for more than brevity: vars has been moved from above and must not reach the
            // YAML branch.
            continue;
        }
        // Unlike the JSON entry, this one leaves out what is unset, empty or, for become, false.
        yaml::Mapping fields;
        fields.emplace_back(yaml::Value(std::string("address")), yaml::Value(host.address));
        if (host.user)
            fields.emplace_back(yaml::Value(std::string("user")), yaml::Value(*host.user));
        if (host.port)
            fields.emplace_back(yaml::Value(std::string("port")),
                                yaml::Value(std::int64_t{*host.port}));
        if (host.become)
            fields.emplace_back(yaml::Value(std::string("become")), yaml::Value(true));
        if (!host.sshOptions.empty())
            fields.emplace_back(
                yaml::Value(std::string("ssh-options")),
                yaml::Value(yaml::Sequence(host.sshOptions.begin(), host.sshOptions.end())));
        // For the reader's information: a host entry of an inventory has no field "groups", and
        // readHost() would refuse it.
        if (!host.groups.empty())
            fields.emplace_back(
                yaml::Value(std::string("groups")),
                yaml::Value(yaml::Sequence(host.groups.begin(), host.groups.end())));
        if (!vars.empty())
            fields.emplace_back(yaml::Value(std::string("vars")), yaml::Value(std::move(vars)));
        yaml::Mapping entry;
        entry.emplace_back(yaml::Value(host.name), yaml::Value(std::move(fields)));
        yaml::appendEntries(text, entry, 0);
    }
    // Written in one go once the last host is done. The serialized JSON ends without a newline, so
    // one is added.
    writeOut(options.json ? json::serialize(list) + "\n" : text);
    return 0;
}

} // namespace morl::client
