#pragma once

// What the kinds that work through the system's own tools (systemctl, useradd, ...) share:
// starting one tool with a fixed argument list, never through a shell, and printing the
// kind's lines. The command kind starts its commands the same way.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "documents/document.h"

namespace morl::entity {

// How a tool ended, with everything it printed on standard output and standard error.
struct ToolResult {
    int status = -1;     // the exit status; -1 when it did not start or died of a signal
    std::string output;  // both streams, in the order written, trailing line feeds removed
    std::string problem; // why it did not start or how it died, otherwise empty
    bool ok() const { return status == 0; }
    // One line for an error message: the output's last line, or the problem, or the status.
    std::string describe() const;
};

// The account a program runs as: its groups, its group and, when user is set, its user.
struct Identity {
    bool user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary, the primary one among them
};

// Takes on identity in the calling process: setgroups, setgid, then setuid, in that order,
// so that nothing of root's stays. 0, or the errno with the failed step's name in step. Only
// system calls: it runs in a forked child.
int becomeIdentity(const Identity& identity, const char*& step);

// Where a started program runs, as whom, and where its output goes; by default as the
// caller's.
struct SpawnOptions {
    int cwd = -1;                       // a descriptor of the directory it starts in
    int output = -1;                    // standard output and error go to this descriptor
    bool discardOutput = false;         // or to the null device
    const Identity* identity = nullptr; // dropped to before the directory is entered
};

// Starts program (an absolute path) with argv (argv[0] included), exactly the environment
// given (NAME=VALUE), standard input the null device, no shell, default signal dispositions
// and nothing blocked. Returns 0 with pid set, or the error number of the failed start; step
// then names what failed before the program could start ("setuid", "fchdir", ...), or is
// empty when the program itself could not be started.
int startProgram(const std::string& program, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment, const SpawnOptions& options,
                 pid_t& pid, std::string* step = nullptr);

// Waits for pid to end, through interruptions. Returns 0 with its wait status, or the error
// number.
int waitForExit(pid_t pid, int& status);

// Runs program (an absolute path) with argv (argv[0] included), standard input the null
// device, a fixed environment (a system PATH, LC_ALL=C, nothing else) and both output
// streams collected. The values in argv reach the program as they are.
ToolResult runTool(const std::string& program, const std::vector<std::string>& argv);

// An account name as useradd and groupadd take it: a letter or "_" first, then letters,
// digits, "_", "." or "-", perhaps a final "$"; at most 32 characters.
bool validAccountName(std::string_view name);

} // namespace morl::entity
