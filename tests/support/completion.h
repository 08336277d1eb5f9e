#pragma once

#include <string>
#include <vector>

namespace morl::testing {

// The command that completes one command line the way bash does with the client's completion
// script, `morl` standing for the client binary; it prints the offered words, sorted, each
// followed by a space.
inline std::vector<std::string> completionCommand(const std::string& line) {
    static const std::string script = R"(
source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1
binary=$2
morl() { "$binary" "$@"; }
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_morl morl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
)";
    return {"bash",
            "-c",
            script,
            "complete",
            std::string(MORL_SOURCE_DIR) + "/client/completion.bash",
            MORL_BINARY,
            line};
}

} // namespace morl::testing
