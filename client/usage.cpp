/*
 * Checks the command words of a command line against a tree of known commands before the arguments
 * are parsed. triageCommandLine steps over the leading global options, then descends one level of
 * the tree per word. A word unknown at its level, or a missing command outside a help request,
 * fills mistake and leaves args as given. A valid help request is rewritten into the command's
 * words followed by --help. closestName supplies the suggestion for an unknown word.
 */
#include "usage.h"

#include <algorithm>

namespace morl::client {

namespace {

// Levenshtein distance in a single row: after round i, row[j] is the cost of turning the first i
// bytes of a into the first j bytes of b. Swapping two neighbouring letters costs 2.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The previous round's row[j] is the diagonal for j + 1, so it is saved before the
            // next line overwrites it.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

const CommandName* find(const std::vector<CommandName>& commands, std::string_view word) {
    for (const CommandName& c : commands)
        if (c.name == word)
            return &c;
    return nullptr;
}

std::string unknownMessage(const std::string& path, std::string_view word,
                           const std::vector<CommandName>& level) {
    std::vector<std::string> names;
    for (const CommandName& c : level)
        names.push_back(c.name);
    std::string prefix = path.empty() ? "" : path + " ";
    std::string text = "unknown command \"" + prefix + std::string(word) + "\"";
    // The suggestion repeats the path: "state lst" with a known "list" gives "state list", one
    // edit away.
    if (std::optional<std::string> near = closestName(word, names))
        return text + " (did you mean \"" + prefix + *near + "\"?)";
    std::string all;
    for (const std::string& name : names)
        all += (all.empty() ? "" : ", ") + name;
    return text + " (the commands" + (path.empty() ? "" : " of " + path) + ": " + all + ")";
}

std::string missingMessage(const std::string& path, const std::vector<CommandName>& level) {
    std::string all;
    for (const CommandName& c : level)
        all += (all.empty() ? "" : ", ") + c.name;
    return (path.empty() ? std::string("a command is required") : path + " needs a command") +
           " (" + all + "); see morl " + (path.empty() ? "" : path + " ") + "--help";
}

bool isOption(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

} // namespace

std::optional<std::string> closestName(std::string_view word,
                                       const std::vector<std::string>& names) {
    // With two edits allowed, a word like "ls" would match every two-letter name.
    const std::size_t allowed = word.size() <= 3 ? 1 : 2;
    std::optional<std::string> best;
    // Starting one above the limit makes the strict comparison below enforce it; on a tie the
    // earlier name wins.
    std::size_t bestDistance = allowed + 1;
    for (const std::string& name : names) {
        std::size_t d = editDistance(word, name);
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    if (best)
        return best;
    std::optional<std::string> prefixed;
    for (const std::string& name : names) {
        if (!word.empty() && name.starts_with(word)) {
            if (prefixed)
                return std::nullopt; // ambiguous
            prefixed = name;
        }
    }
    return prefixed;
}

CommandLine triageCommandLine(const std::vector<std::string>& args,
                              const std::vector<CommandName>& commands) {
    CommandLine out{args, std::nullopt};
    // The global options before the command: only --socket takes a value.
    std::size_t i = 0;
    while (i < args.size() && isOption(args[i])) {
        if (args[i] == "--socket")
            ++i;
        else if (!args[i].starts_with("--socket="))
            return out; // --help, --version or a mistake: the parser says what it is
        ++i;
    }
    // A trailing --socket without its value leaves i one past the end, hence >=.
    if (i >= args.size()) {
        out.mistake = missingMessage("", commands);
        return out;
    }

    bool help = args[i] == "help" && find(commands, "help") != nullptr;
    std::size_t first = help ? i + 1 : i;
    // The command words: for help, every word after it; else the command and, for a command
    // with commands below it, the next word.
    const std::vector<CommandName>* level = &commands;
    std::string path;
    std::size_t j = first;
    for (; j < args.size() && !isOption(args[j]) && !level->empty(); ++j) {
        const CommandName* command = find(*level, args[j]);
        if (command == nullptr || (help && command->name == "help" && level == &commands)) {
            if (command != nullptr)
                break; // "help help" is the general help
            out.mistake = unknownMessage(path, args[j], *level);
            return out;
        }
        path += (path.empty() ? "" : " ") + command->name;
        level = &command->below;
        // A command with nothing below it ends the command words; whatever follows is left to the
        // parser.
        if (!help && level->empty())
            break;
    }
    if (!help) {
        // An option after the command, as in "state --help", stops the loop before the end, so no
        // command is reported missing.
        if (j == args.size() && !level->empty())
            out.mistake = missingMessage(path, *level);
        return out;
    }
    if (j < args.size() && !isOption(args[j]) && level->empty() && j > first) {
        out.mistake = "help takes a command: " + path + " has no command \"" + args[j] + "\"";
        return out;
    }
    // For "--socket P help state list", i is 2, first is 3 and j is 5, which gives "--socket P
    // state list --help". Arguments from j on are dropped.
    out.args.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
    out.args.insert(out.args.end(), args.begin() + static_cast<std::ptrdiff_t>(first),
                    args.begin() + static_cast<std::ptrdiff_t>(j));
    out.args.push_back("--help");
    return out;
}

} // namespace morl::client
