/*
 * Starts programs for the benchmarks in three ways, on top of the process library, and turns its
 * error results into exceptions. One way collects the output and waits for the end of the program;
 * the other two return at once with a process id, and reaping that child is then the caller's
 * task.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "process/spawn.h"
#include "support/figures.h"

extern char** environ;

namespace morl::bench {

namespace {

[[noreturn]] void cannotStart(const std::string& program, const Error& error) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error.errnum));
}

} // namespace

int spawnAndRead(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env,
                 const std::function<void(std::string_view, long long)>& onOutput) {
    Result<process::Pipe> pipe = process::makePipe();
    if (!pipe)
        throw std::runtime_error(pipe.error().text);
    // The spawn takes arrays of char*, while the inputs are const, so it works on local copies
    // that live until this function returns.
    std::vector<std::string> argvTexts = {program};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = env;
    std::vector<char*> argv = process::pointers(argvTexts);
    std::vector<char*> envp = process::pointers(envTexts);
    // The daemon's own set-up of a script.
    Result<pid_t> pid = process::spawnWithOutput(program.c_str(), argv.data(), envp.data(),
                                                 pipe.value().writeEnd.get());
    // While this process holds a write end, read never reports end of file and the loop below
    // would not finish. Closing before the check covers a failed spawn too.
    pipe.value().writeEnd.reset();
    if (!pid)
        cannotStart(program, pid.error());

    char buffer[65536];
    // Output is drained even without a callback, so the program does not block on a full pipe. A
    // chunk may end in the middle of a line, and its view is valid during the callback alone, as
    // the next read overwrites the buffer.
    for (;;) {
        ssize_t n = ::read(pipe.value().readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            if (onOutput)
                onOutput(std::string_view(buffer, static_cast<std::size_t>(n)),
                         monotonicNanoseconds());
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    pipe.value().readEnd.reset();
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped. The status
    // is raw, to be decoded with WIFEXITED and its kin.
    while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// argv must not be empty, since its first element names the program.
int spawnQuiet(const std::vector<std::string>& argv) {
    std::vector<std::string> texts = argv;
    std::vector<char*> args = process::pointers(texts);
    process::SpawnSetup setup;
    Result<void> quiet = setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    // After a failure the remaining opens are skipped, so the error reported is the first one.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (quiet)
            quiet = setup.open(fd, "/dev/null", O_WRONLY);
    if (!quiet)
        cannotStart(argv.front(), quiet.error());
    Result<pid_t> pid = setup.spawn(args[0], args.data(), environ, true);
    if (!pid)
        cannotStart(argv.front(), pid.error());
    return pid.value();
}

// Unlike spawnQuiet, this leaves standard error off /dev/null. Despite the name, the program
// remains a child of the caller.
int spawnDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argvTexts = {program};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<char*> argv = process::pointers(argvTexts);
    process::SpawnSetup setup;
    Result<void> ready = setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    if (!ready)
        cannotStart(program, ready.error());
    Result<pid_t> pid = setup.spawn(program.c_str(), argv.data(), environ);
    if (!pid)
        cannotStart(program, pid.error());
    return pid.value();
}

} // namespace morl::bench
