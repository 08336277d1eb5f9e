#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morl::client {

// The commands a command line may name: each with the commands below it ("state list").
struct CommandName {
    std::string name;
    std::vector<CommandName> below;
};

// The known name closest to word when it is plausibly a typing slip of it: at most two edits
// away (one for short words), or word is the start of exactly one name.
std::optional<std::string> closestName(std::string_view word,
                                       const std::vector<std::string>& names);

// What a command line asks for before it is parsed: "help CMD" becomes "CMD --help", and a
// command that does not exist, or is missing, is caught with a suggestion or the list of
// commands, instead of the parser's confusing account of it. Global options (--socket PATH)
// before the command are kept in place.
struct CommandLine {
    std::vector<std::string> args;      // the arguments to parse, without the program name
    std::optional<std::string> mistake; // the message for an unknown or missing command
};
CommandLine triageCommandLine(const std::vector<std::string>& args,
                              const std::vector<CommandName>& commands);

} // namespace morl::client
