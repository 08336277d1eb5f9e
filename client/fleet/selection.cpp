/*
 * Turns the text of the fleet options into hosts to run on, passing them along as indexes into the
 * Inventory instead of copies. Selection parses the limit into include and exclude terms and
 * yields ascending indexes; ordering permutes such a list in place, and batching slices it without
 * looking at the hosts. The indexes mean something only for the inventory they were taken from, so
 * it must keep its order while they are in use. Bad option text comes back as an Error naming the
 * option, while the later steps take their input as already checked.
 */
#include "selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>

#include "client/project/input_files.h"
#include "fleet.h"

namespace morl::client {

namespace {

// With no flags fnmatch gives "/" and a leading dot no special treatment, so "*" matches them too.
bool matches(const std::string& pattern, const InventoryHost& host) {
    if (pattern == allGroup)
        return true;
    if (::fnmatch(pattern.c_str(), host.name.c_str(), 0) == 0)
        return true;
    return std::any_of(host.groups.begin(), host.groups.end(), [&](const std::string& group) {
        return ::fnmatch(pattern.c_str(), group.c_str(), 0) == 0;
    });
}

// One term of --limit: a pattern, or the hosts and groups a file names.
struct Term {
    // Left empty for a file term, which is decided by names alone.
    std::string pattern;
    std::set<std::string> names; // @FILE: exact names

    bool hit(const InventoryHost& host) const {
        // Empty names mark a pattern term; this holds because fileTerm refuses a file that lists
        // nothing.
        if (names.empty())
            return matches(pattern, host);
        return names.contains(host.name) ||
               std::any_of(host.groups.begin(), host.groups.end(),
                           [&](const std::string& group) { return names.contains(group); });
    }
};

// The names a file of hosts lists (as --failed-hosts writes it), each one the inventory has.
Result<Term> fileTerm(const Inventory& inventory, const std::string& path,
                      const std::string& where) {
    Result<std::string> text = readInputFile(path);
    if (!text)
        return Error{where + text.error().text};
    Result<std::vector<std::string>> listed = parseInventory(text.value(), path);
    if (!listed)
        return Error{where + listed.error().text};
    Term term;
    for (const std::string& name : listed.value()) {
        // Names are compared exactly, so a glob written in the file is not expanded.
        if (std::none_of(inventory.begin(), inventory.end(), [&](const InventoryHost& host) {
                return host.name == name ||
                       std::find(host.groups.begin(), host.groups.end(), name) != host.groups.end();
            }))
            return Error{where + path + " names " + name + ", which is no host or group here"};
        term.names.insert(name);
    }
    if (term.names.empty())
        return Error{where + path + " lists no host"};
    return term;
}

} // namespace

Result<std::vector<std::size_t>> selectHosts(const Inventory& inventory, std::string_view limit) {
    std::vector<std::size_t> all(inventory.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    if (limit.empty())
        return all;
    const std::string where = "--limit " + std::string(limit) + ": ";
    std::vector<Term> include, exclude;
    // The bound is inclusive so that a trailing comma yields a last, empty term: for "web," start
    // becomes 4, the length, and the term is refused below. Without a comma, end is the length and
    // start moves past it, ending the loop.
    for (std::size_t start = 0; start <= limit.size();) {
        std::size_t comma = limit.find(',', start);
        std::size_t end = comma == std::string_view::npos ? limit.size() : comma;
        std::string term(limit.substr(start, end - start));
        start = end + 1;
        bool negated = term.starts_with('!');
        std::string pattern = negated ? term.substr(1) : term;
        // Catches a lone "!" as well as two commas in a row.
        if (pattern.empty())
            return Error{where + "an empty pattern"};
        Term taken{pattern, {}};
        if (pattern.starts_with('@')) {
            Result<Term> named = fileTerm(inventory, pattern.substr(1), where);
            if (!named)
                return named.error();
            // The file term replaces the pattern term whole, leaving its pattern empty.
            taken = std::move(named).value();
        } else if (std::none_of(inventory.begin(), inventory.end(), [&](const InventoryHost& host) {
                       return matches(pattern, host);
                   })) {
            // Negated terms get here too, so a mistyped exclusion is refused and does not silently
            // leave its host in.
            return Error{where + pattern + " matches no host or group"};
        }
        (negated ? exclude : include).push_back(std::move(taken));
    }
    std::vector<std::size_t> taken;
    // Walking the inventory, not the terms, keeps its order and takes a host once however many
    // terms hit it. With web1, web2 and db1, "web*,!web2" gives index 0 alone, wherever the "!"
    // term stands.
    for (std::size_t i : all) {
        auto hit = [&](const Term& t) { return t.hit(inventory[i]); };
        if ((include.empty() || std::any_of(include.begin(), include.end(), hit)) &&
            std::none_of(exclude.begin(), exclude.end(), hit))
            taken.push_back(i);
    }
    if (taken.empty())
        return Error{"--limit " + std::string(limit) + " leaves no host"};
    return taken;
}

Result<HostOrder> parseOrder(std::string_view text) {
    if (text == "inventory")
        return HostOrder::inventory;
    if (text == "sorted")
        return HostOrder::sorted;
    if (text == "shuffle")
        return HostOrder::shuffle;
    return Error{"--order " + std::string(text) + ": expected inventory, sorted or shuffle"};
}

void orderHosts(std::vector<std::size_t>& indexes, const Inventory& inventory, HostOrder order) {
    switch (order) {
    case HostOrder::inventory:
        break;
    case HostOrder::sorted:
        // Names compare character by character, so "web10" comes before "web2".
        std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
            return inventory[a].name < inventory[b].name;
        });
        break;
    case HostOrder::shuffle: {
        std::random_device seed;
        std::mt19937_64 random(seed());
        std::shuffle(indexes.begin(), indexes.end(), random);
        break;
    }
    }
}

Result<HostAmount> parseAmount(std::string_view text, const std::string& option,
                               std::size_t minimum) {
    HostAmount amount;
    std::string_view digits = text;
    if (digits.ends_with('%')) {
        amount.percent = true;
        digits.remove_suffix(1);
    }
    // Parsing into an unsigned value refuses a minus sign, and a number too large sets ec.
    // Comparing end with the end of the digits refuses trailing text such as "5x".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), amount.value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        amount.value < minimum || (amount.percent && amount.value > 100))
        return Error{option + " " + std::string(text) + ": expected a number of hosts (at least " +
                     std::to_string(minimum) + ") or a percentage (" + std::to_string(minimum) +
                     "% to 100%)"};
    return amount;
}

std::vector<std::vector<std::size_t>> hostBatches(const std::vector<std::size_t>& hosts,
                                                  HostAmount serial) {
    // Integer division rounds down: 25% of 10 hosts is 2, making five batches, while 10% of 3 is 0
    // and is raised to 1 below.
    std::size_t size = serial.percent ? hosts.size() * serial.value / 100 : serial.value;
    if (serial.value == 0)
        size = hosts.size();
    // A size of 0 would keep the loop from advancing. With no hosts the loop does not run and the
    // result has no batches.
    size = std::max<std::size_t>(size, 1);
    std::vector<std::vector<std::size_t>> batches;
    for (std::size_t at = 0; at < hosts.size(); at += size)
        batches.emplace_back(hosts.begin() + static_cast<std::ptrdiff_t>(at),
                             hosts.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(at + size, hosts.size())));
    return batches;
}

bool failuresExceed(HostAmount maxFail, std::size_t failures, std::size_t total) {
    // Multiplying both sides avoids rounding: at 25% of 10 hosts, 2 failures give 200 against 250
    // and pass, 3 give 300 and exceed. Reaching the amount exactly is still allowed, and an amount
    // of 0 is exceeded by the first failure.
    if (maxFail.percent)
        return failures * 100 > maxFail.value * total;
    return failures > maxFail.value;
}

} // namespace morl::client
