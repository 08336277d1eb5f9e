#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inventory.h"

namespace morl::client {

// Which hosts of an inventory a fleet run takes, in which order, and how many at a time.

// The group every host is in, by itself.
inline constexpr std::string_view allGroup = "all";

// --limit: comma-separated patterns (fnmatch globs) matched against each host's name and its
// groups' names ("all" names every host), or @FILE for the hosts and groups a file names one a
// line (as --failed-hosts writes them); a host is taken when a term without "!" matches it (or
// there is none) and no term with "!" does. A pattern that matches nothing, or a file naming
// what the inventory does not hold, is refused as a likely mistake, and so is a selection left
// empty. Returns the taken hosts' indexes, in inventory order.
Result<std::vector<std::size_t>> selectHosts(const Inventory& inventory, std::string_view limit);

enum class HostOrder { inventory, sorted, shuffle };
Result<HostOrder> parseOrder(std::string_view text);
// Puts indexes (into inventory) in order; shuffle uses its own random seed.
void orderHosts(std::vector<std::size_t>& indexes, const Inventory& inventory, HostOrder order);

// A count of hosts, absolute or as a percentage of all the run takes.
struct HostAmount {
    std::size_t value = 0;
    bool percent = false;
};
// "N" or "P%"; option names the flag in errors; minimum is the least N (or P) allowed.
Result<HostAmount> parseAmount(std::string_view text, const std::string& option,
                               std::size_t minimum);

// --serial: the hosts split into batches one after another, each of the amount (a percentage
// rounded down, at least one host); no amount (value 0) is one batch of all.
std::vector<std::vector<std::size_t>> hostBatches(const std::vector<std::size_t>& hosts,
                                                  HostAmount serial);

// --max-fail: whether failures among total hosts exceed the amount.
bool failuresExceed(HostAmount maxFail, std::size_t failures, std::size_t total);

} // namespace morl::client
