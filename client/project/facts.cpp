/*
 * Collects facts about the running machine and presents them as variables or as command output.
 * gatherFacts asks the kernel, the resolver and a few files, leaving a fact empty when its source
 * fails, and factsMapping turns the result into one nested mapping. runFacts prints that same
 * mapping as a JSON object or as lines, so the printed names follow those that templates use. The
 * two text parsers take their input as an argument and open no file themselves.
 */
#include "facts.h"

#include <ifaddrs.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "base/fd.h"
#include "client/output.h"
#include "state/state.h"
#include "variables.h"

namespace morl::client {

namespace {

// The views point into text, which must outlive them. A final line feed adds no empty last line,
// while blank lines inside the text are kept.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The canonical name the resolver gives the host name (from /etc/hosts first, as the
// system's configuration says), or the host name itself.
std::string fullName(const std::string& host) {
    if (host.empty())
        return host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return host;
    // Owns the whole list, so each return below frees it, after the name has been copied into the
    // result.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    if (found->ai_canonname == nullptr || found->ai_canonname[0] == '\0')
        return host;
    return found->ai_canonname;
}

std::string addressOf(const std::string& interface) {
    if (interface.empty())
        return {};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that is tested before
        // the family. Of several IPv4 addresses on the interface the first in the list is
        // returned.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            return text;
    }
    return {};
}

// A file that cannot be read gives the same empty text as an empty one; the caller needs no error
// handling and the facts taken from it stay empty.
std::string fileText(const std::string& path) {
    Result<std::string> text = readWholeFile(path);
    return text ? std::move(text).value() : std::string();
}

} // namespace

std::string osReleaseField(std::string_view text, std::string_view key) {
    for (std::string_view line : linesOf(text)) {
        // The = must follow the key at once, so ID does not match ID_LIKE=debian. The first
        // matching line wins.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            char quote = value.front();
            value = value.substr(1, value.size() - 2);
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Only double quotes have escapes: inside them the backslash is dropped and the
                // next character kept, so "a\$b" becomes a$b, while between single quotes the
                // backslash stays.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size())
                    ++i;
                out.push_back(value[i]);
            }
            return out;
        }
        return std::string(value);
    }
    return {};
}

std::string defaultRouteInterface(std::string_view routes) {
    std::string best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    bool header = true;
    for (std::string_view line : linesOf(routes)) {
        if (header) { // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            header = false;
            continue;
        }
        std::istringstream fields{std::string(line)};
        std::string iface, destination, gateway, mask;
        unsigned long flags = 0, refs = 0, use = 0, metric = 0;
        // The flags are the one number read as hexadecimal. std::dec must follow, because the base
        // sticks to the stream and a metric of 100 would otherwise be read as 256. A line with
        // missing or malformed columns is skipped.
        if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >>
              use >> metric >> mask))
            continue;
        if (destination != "00000000" || mask != "00000000" || (flags & RTF_UP) == 0)
            continue;
        // The first default route is taken whatever its metric, and only a strictly lower one
        // replaces it: of the metrics 600, 100 and 100, the second line wins.
        if (best.empty() || metric < bestMetric) {
            best = iface;
            bestMetric = metric;
        }
    }
    return best;
}

Facts gatherFacts() {
    Facts facts;
    facts.hostname = hostName();
    facts.fqdn = fullName(facts.hostname);
    std::string release = fileText("/etc/os-release");
    // This fallback also serves when the first file exists but is empty.
    if (release.empty())
        release = fileText("/usr/lib/os-release");
    facts.osID = osReleaseField(release, "ID");
    facts.osVersion = osReleaseField(release, "VERSION_ID");
    struct utsname names {};
    if (::uname(&names) == 0)
        facts.arch = names.machine;
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which leaves the fact empty.
    if (cpus > 0)
        facts.cpus = std::to_string(cpus);
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes. The cast makes the product 64 bits wide before the
    // shift to MiB: 2097152 units of 4096 bytes are 8589934592 bytes, and >> 20 gives 8192.
    if (::sysinfo(&info) == 0)
        facts.memoryMB =
            std::to_string(static_cast<unsigned long long>(info.totalram) * info.mem_unit >> 20);
    facts.machineID = getMachineID(Paths{});
    // Without a default route the interface name is empty, and addressOf then returns an empty
    // text at once.
    facts.ipv4 = addressOf(defaultRouteInterface(fileText("/proc/net/route")));
    return facts;
}

// Each value is a text or a nested mapping, the numbers included. factsObject and appendFactLines
// read whatever is not a mapping as a text, so a fact of another type would need a change there
// too.
yaml::Mapping factsMapping(const Facts& facts) {
    auto entry = [](const char* key, yaml::Value value) {
        return std::make_pair(yaml::Value(std::string(key)), std::move(value));
    };
    yaml::Mapping os;
    os.push_back(entry("id", facts.osID));
    os.push_back(entry("version", facts.osVersion));
    yaml::Mapping all;
    all.push_back(entry("hostname", facts.hostname));
    all.push_back(entry("fqdn", facts.fqdn));
    all.push_back(entry("os", std::move(os)));
    all.push_back(entry("arch", facts.arch));
    all.push_back(entry("cpus", facts.cpus));
    all.push_back(entry("memory_mb", facts.memoryMB));
    all.push_back(entry("machine_id", facts.machineID));
    all.push_back(entry("ipv4", facts.ipv4));
    return all;
}

namespace {

boost::json::object factsObject(const yaml::Mapping& mapping) {
    boost::json::object object;
    for (const auto& entry : mapping) {
        const std::string& key = entry.first.as<std::string>();
        if (entry.second.is<yaml::Mapping>())
            object[key] = factsObject(entry.second.as<yaml::Mapping>());
        else
            object[key] = entry.second.as<std::string>();
    }
    return object;
}

// One fact a line, named as templates name it.
void appendFactLines(std::string& out, const yaml::Mapping& mapping, const std::string& prefix) {
    for (const auto& entry : mapping) {
        std::string name = prefix + entry.first.as<std::string>();
        // A mapping prints no line of its own, only its entries under a longer prefix: facts.
        // becomes facts.os. and yields facts.os.id.
        if (entry.second.is<yaml::Mapping>())
            appendFactLines(out, entry.second.as<yaml::Mapping>(), name + ".");
        else
            out += name + " " + entry.second.as<std::string>() + "\n";
    }
}

} // namespace

int runFacts(bool json) {
    yaml::Mapping facts = factsMapping(gatherFacts());
    std::string out;
    if (json)
        out = boost::json::serialize(factsObject(facts)) + "\n";
    else
        appendFactLines(out, facts, std::string(factsName) + ".");
    writeOut(out);
    return 0;
}

} // namespace morl::client
