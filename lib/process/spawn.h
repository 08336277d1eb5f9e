#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace morl::process {

// Every signal number the kernel knows, including the two that glibc keeps for itself and
// leaves out of sigfillset.
sigset_t everySignal();

// A pipe whose ends are close-on-exec and above the standard descriptors, so that a child's
// file actions, which set up 0 to 2 first, cannot overwrite them (possible only when this
// process runs with a standard descriptor closed). Errors carry the failed call's errno.
struct Pipe {
    Fd readEnd;
    Fd writeEnd;
};
Result<Pipe> makePipe();

// The file actions and attributes of one child. Every step reports its failure, with the
// errno the call returned; the spawn itself reports a failed exec the same way.
class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // target opened on path in the child.
    Result<void> open(int target, const char* path, int flags, mode_t mode = 0);
    // fd duplicated onto target in the child.
    Result<void> redirect(int fd, int target);
    // Every descriptor from lowest up closed in the child.
    Result<void> closeFrom(int lowest);
    // Default dispositions for every signal and an empty mask, whatever this process has.
    Result<void> defaultSignals();
    // The child in a process group of its own.
    Result<void> newProcessGroup();
    // vfork semantics: the fastest start from a large or multi-threaded process.
    Result<void> useVfork();

    // Starts path (searched in PATH when search) with argv and envp, both ending in nullptr.
    Result<pid_t> spawn(const char* path, char* const argv[], char* const envp[],
                        bool search = false) const;

private:
    Result<void> addFlags(short flags);

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int initError_ = 0; // what init reported; every later step fails with it
    short flags_ = 0;
};

// Starts path as a command whose output is collected: standard input from the null device,
// standard output and error on outputFd, every other descriptor closed, default signal
// dispositions and an empty mask.
Result<pid_t> spawnWithOutput(const char* path, char* const argv[], char* const envp[],
                              int outputFd);

// Pointers to texts, ending in nullptr, as argv and envp want them; valid while texts are.
std::vector<char*> pointers(std::vector<std::string>& texts);

// The environment of this process, as a list of "NAME=VALUE".
std::vector<std::string> currentEnvironment();

} // namespace morl::process
