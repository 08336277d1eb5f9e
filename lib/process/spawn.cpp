/*
 * Wraps posix_spawn so that a child starts with known descriptors and signal settings. A
 * SpawnSetup gathers file actions and attributes step by step; they take effect when spawn()
 * starts the child, which carries out the file actions in the order they were added. A failure
 * travels as an Error with the name of the call and its error number. spawnWithOutput() is a
 * ready-made sequence that stops at the first failed step, while makePipe() and pointers() prepare
 * what callers pass in.
 */
#include "process/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

extern char** environ;

namespace morl::process {

namespace {

Error callFailed(const char* call, int err) {
    return Error{std::string(call) + ": " + errnoText(err), err};
}

// Keeps an end off descriptors 0 to 2.
Result<void> moveAboveStandard(Fd& end) {
    if (end.get() > STDERR_FILENO)
        return {};
    // Takes the lowest free descriptor from 3 up and sets close-on-exec on it, which a plain dup
    // would not carry over.
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return callFailed("fcntl", errno);
    end.reset(moved);
    return {};
}

} // namespace

sigset_t everySignal() {
    // The set is a bit mask (signal n at bit n - 1): the two signals sigfillset leaves out
    // (thread cancellation and set*id) are added by hand, else the child starts with them
    // ignored.
    sigset_t all;
    ::sigfillset(&all);
    // The loop writes to the first word alone, so that word must have room for signal 64, at bit
    // 63.
    static_assert(sizeof all.__val[0] * 8 >= 64);
    // The signals above SIGRTMIN are in the set already. With glibc's SIGRTMIN of 34, the loop
    // adds 32 and 33, at bits 31 and 32.
    for (int sig = 1; sig <= SIGRTMIN && sig <= 64; ++sig)
        all.__val[0] |= 1UL << (sig - 1);
    return all;
}

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return callFailed("pipe2", errno);
    // Both descriptors get an owner before either is moved, so that a failed move does not leak
    // them.
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (Fd* end : {&pipe.readEnd, &pipe.writeEnd})
        if (Result<void> moved = moveAboveStandard(*end); !moved)
            return moved.error();
    return pipe;
}

SpawnSetup::SpawnSetup() {
    // Neither can fail on glibc, but a failure must not pass unseen: it is kept and reported by
    // every step, and only what was set up is destroyed.
    initError_ = ::posix_spawn_file_actions_init(&actions_);
    if (initError_ == 0) {
        initError_ = ::posix_spawnattr_init(&attributes_);
        if (initError_ != 0)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
}

SpawnSetup::~SpawnSetup() {
    if (initError_ == 0) {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
}

Result<void> SpawnSetup::open(int target, const char* path, int flags, mode_t mode) {
    if (initError_ != 0)
        return callFailed("posix_spawn_file_actions_init", initError_);
    // The posix_spawn functions return the error number instead of setting errno, so err is what
    // must be passed on.
    if (int err = ::posix_spawn_file_actions_addopen(&actions_, target, path, flags, mode))
        return callFailed("posix_spawn_file_actions_addopen", err);
    return {};
}

Result<void> SpawnSetup::redirect(int fd, int target) {
    if (initError_ != 0)
        return callFailed("posix_spawn_file_actions_init", initError_);
    if (int err = ::posix_spawn_file_actions_adddup2(&actions_, fd, target))
        return callFailed("posix_spawn_file_actions_adddup2", err);
    return {};
}

Result<void> SpawnSetup::closeFrom(int lowest) {
    if (initError_ != 0)
        return callFailed("posix_spawn_file_actions_init", initError_);
    if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest))
        return callFailed("posix_spawn_file_actions_addclosefrom_np", err);
    return {};
}

Result<void> SpawnSetup::defaultSignals() {
    if (initError_ != 0)
        return callFailed("posix_spawnattr_init", initError_);
    sigset_t all = everySignal();
    sigset_t none;
    ::sigemptyset(&none);
    // An exec resets caught signals by itself, but ignored signals and the mask would pass to the
    // child, so both are set here. The attributes count only once addFlags() has set the matching
    // flags.
    if (int err = ::posix_spawnattr_setsigdefault(&attributes_, &all))
        return callFailed("posix_spawnattr_setsigdefault", err);
    if (int err = ::posix_spawnattr_setsigmask(&attributes_, &none))
        return callFailed("posix_spawnattr_setsigmask", err);
    return addFlags(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

Result<void> SpawnSetup::newProcessGroup() {
    if (initError_ != 0)
        return callFailed("posix_spawnattr_init", initError_);
    // Group 0 stands for a new group numbered like the child's pid, which is what lets a caller
    // reach the whole group with kill(-pid).
    if (int err = ::posix_spawnattr_setpgroup(&attributes_, 0))
        return callFailed("posix_spawnattr_setpgroup", err);
    return addFlags(POSIX_SPAWN_SETPGROUP);
}

Result<void> SpawnSetup::useVfork() {
    return addFlags(POSIX_SPAWN_USEVFORK);
}

Result<void> SpawnSetup::addFlags(short flags) {
    if (initError_ != 0)
        return callFailed("posix_spawnattr_init", initError_);
    // The call replaces the whole flag set, so the flags of earlier steps are given again;
    // otherwise useVfork() after defaultSignals() would undo the signal settings. flags_ changes
    // only after the call has succeeded.
    if (int err = ::posix_spawnattr_setflags(&attributes_, static_cast<short>(flags_ | flags)))
        return callFailed("posix_spawnattr_setflags", err);
    flags_ = static_cast<short>(flags_ | flags);
    return {};
}

// With search, a path without a slash is looked up in the PATH of this process, not in one that
// envp holds.
Result<pid_t> SpawnSetup::spawn(const char* path, char* const argv[], char* const envp[],
                                bool search) const {
    if (initError_ != 0)
        return callFailed("posix_spawn_file_actions_init", initError_);
    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission, no interpreter line) as the
    // result of the spawn itself.
    int err = search ? ::posix_spawnp(&pid, path, &actions_, &attributes_, argv, envp)
                     : ::posix_spawn(&pid, path, &actions_, &attributes_, argv, envp);
    if (err != 0)
        return callFailed(search ? "posix_spawnp" : "posix_spawn", err);
    return pid;
}

Result<pid_t> spawnWithOutput(const char* path, char* const argv[], char* const envp[],
                              int outputFd) {
    // The order matters: closeFrom() must follow both redirects, as it would otherwise close
    // outputFd before it is duplicated. outputFd must not be 0, because the first step has already
    // replaced that descriptor.
    SpawnSetup setup;
    Result<void> ready = setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (ready)
        ready = setup.redirect(outputFd, STDOUT_FILENO);
    if (ready)
        ready = setup.redirect(outputFd, STDERR_FILENO);
    if (ready)
        ready = setup.closeFrom(STDERR_FILENO + 1);
    if (ready)
        ready = setup.defaultSignals();
    if (ready)
        ready = setup.useVfork();
    if (!ready)
        return ready.error();
    return setup.spawn(path, argv, envp);
}

// The texts are not copied: changing a string or growing the vector afterwards can leave the
// pointers dangling. Two texts give three entries, and an empty list gives the closing nullptr
// alone.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

} // namespace morl::process
