#include "script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/syserror.h"
#include "model/run_lines.h"
#include "process/spawn.h"

namespace morl {

namespace {

// The longest line passed on, counted with its line end. A last line without a line feed may
// therefore hold at most one byte less.
constexpr std::size_t maxLineBytes = 65536;

bool hasDotDotComponent(std::string_view kind) {
    for (std::size_t start = 0;;) {
        std::size_t slash = kind.find('/', start);
        if (kind.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
}

bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::string signalDescription(int sig) {
    static constexpr const char* names[] = {
        nullptr,
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(std::size(names)))
        return names[sig];
    return "signal " + std::to_string(sig);
}

Result<void> outcomeOf(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return {};
        return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
    }
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status))
        text += " (core dumped)";
    return Error{std::move(text)};
}

// A started script and the read end of its output. Leaving scope without wait() (an exception
// while streaming) closes the output first, so the script cannot block on it, then reaps.
class RunningScript {
public:
    RunningScript(pid_t pid, Fd output) : pid_(pid), output_(std::move(output)) {}
    ~RunningScript() {
        if (pid_ > 0) {
            output_.reset();
            int status = 0;
            waitForExit(status);
        }
    }
    RunningScript(const RunningScript&) = delete;
    RunningScript& operator=(const RunningScript&) = delete;

    int output() const { return output_.get(); }
    // Stops reading: used only when the output cannot be read any more.
    void closeOutput() { output_.reset(); }

    // Waits for the exit and returns the script's outcome; the output is closed afterwards.
    // A wait that fails leaves the outcome unknown, which is a failure: never a success.
    Result<void> wait(const std::string& scriptPath) {
        int status = 0;
        int err = waitForExit(status);
        output_.reset();
        if (err != 0)
            return systemError("wait", scriptPath, err);
        return outcomeOf(status);
    }

private:
    // Returns 0 with the wait status, or the error number of the failed wait.
    int waitForExit(int& status) {
        int err = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        pid_ = -1;
        return err;
    }

    pid_t pid_;
    Fd output_;
};

// Splits the script's output into lines and passes each on with its own flush. A line over the
// limit is passed on cut, followed by the mark that says so, and the rest of it is dropped up
// to its line feed: the lines after it are passed on as usual, and memory stays bounded by
// the limit.
class LineStreamer {
public:
    explicit LineStreamer(Reply& res) : res_(res) {}

    // Takes the next bytes read (the buffer may be changed in place).
    void feed(char* data, std::size_t size) {
        while (size > 0) {
            char* lf = static_cast<char*>(std::memchr(data, '\n', size));
            if (dropping_) {
                if (lf == nullptr)
                    return;
                dropping_ = false;
            } else if (lf == nullptr) {
                if (pending_.size() + size < maxLineBytes) {
                    pending_.append(data, size);
                } else {
                    cut(data);
                    dropping_ = true; // up to the line feed of a later read
                }
                return;
            } else if (std::size_t length = static_cast<std::size_t>(lf - data) + 1;
                       pending_.size() + length > maxLineBytes) {
                cut(data);
            } else if (pending_.empty()) {
                passOn(data, length);
            } else {
                pending_.append(data, length);
                passOn(pending_.data(), pending_.size());
                pending_.clear();
            }
            size -= static_cast<std::size_t>(lf + 1 - data);
            data = lf + 1;
        }
    }

    // End of output: what follows the last line feed is a last line.
    void finish() {
        if (pending_.empty())
            return;
        if (pending_.back() == '\r')
            pending_.pop_back();
        pending_.push_back('\n');
        res_.write(pending_);
        res_.flush();
        pending_.clear();
    }

private:
    // line holds one line and its line feed; a carriage return before the line feed is
    // dropped by moving the line feed onto it.
    void passOn(char* line, std::size_t length) {
        if (length >= 2 && line[length - 2] == '\r') {
            line[length - 2] = '\n';
            --length;
        }
        res_.write(std::string_view(line, length));
        res_.flush();
    }

    // Passes on the first bytes of the over-long line that begins with pending_ and goes on
    // at data, and the mark; what follows of the line is dropped.
    void cut(const char* data) {
        pending_.append(data, lineCutAt - pending_.size());
        pending_.push_back('\n');
        res_.write(pending_);
        res_.write(lineCutLine);
        res_.flush();
        pending_.clear();
    }

    Reply& res_;
    std::string pending_;   // an unfinished line, shorter than the limit
    bool dropping_ = false; // the rest of a cut line is being dropped
};

// Reads the script's output to its end. After a read failure nothing more is passed on, but
// the rest is still read and dropped so that the script never blocks on a full pipe.
void streamOutput(RunningScript& script, Reply& res) {
    LineStreamer streamer(res);
    bool streaming = true;
    bool lastReadFailed = false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(script.output(), buffer, sizeof buffer);
        if (n > 0) {
            lastReadFailed = false;
            if (streaming)
                streamer.feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        streaming = false;
        if (lastReadFailed) {
            // The pipe cannot be read at all: closing it is the only way not to leave the
            // script blocked on it.
            script.closeOutput();
            return;
        }
        lastReadFailed = true;
    }
    if (streaming)
        streamer.finish();
}

} // namespace

bool isExitStatus(const Error& err, int status) {
    return err.text == "exit status " + std::to_string(status);
}

std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

Result<void> runScript(const ScriptContext& context, std::string_view action, std::string_view id,
                       std::string_view kind, std::string_view newdataTmpfile,
                       std::string_view olddataTmpfile, Reply& res) {
    std::string message = "Running ";
    message.append(action).append(" action on ").append(id).append(" entity of ");
    message.append(kind).append(" kind\n");
    logLine(message);
    message = "Sourcing configuration from ";
    message.append(newdataTmpfile).append(" file\n");
    logLine(message);

    std::string scriptPath(context.entitiesDir);
    scriptPath.append(kind);
    if (hasDotDotComponent(kind))
        return Error{"invalid kind " + std::string(kind) + ": it names a path outside " +
                     std::string(context.entitiesDir)};

    res.setHeader("Content-Type", "text/plain");
    if (!res.canFlush())
        return Error{"Streaming is not supported\n"};

    Result<process::Pipe> pipe = process::makePipe();
    if (!pipe)
        return pipe.error();

    std::string_view pwd = context.projectDir;
    if (holdsNul(pwd) || holdsNul(newdataTmpfile) || holdsNul(olddataTmpfile))
        return Error{"exec: environment variable contains NUL"};
    // The C interface would cut these short at the NUL and start something else.
    if (holdsNul(scriptPath) || holdsNul(action) || holdsNul(id))
        return systemError("fork/exec", scriptPath, EINVAL);

    std::string actionArg(action);
    std::string idArg(id);
    char* const argv[] = {scriptPath.data(), actionArg.data(), idArg.data(), nullptr};
    std::string pwdEntry = "MORL_PWD=" + std::string(pwd);
    std::string documentEntry = "MORL_DOCUMENT=" + std::string(newdataTmpfile);
    std::string oldDocumentEntry = "MORL_OLD_DOCUMENT=" + std::string(olddataTmpfile);
    std::string startedEntry = "MORL_JOB_STARTED=" + std::to_string(context.jobStarted);
    std::string triggeredEntry =
        "MORL_TRIGGERED_AFTER=" +
        (context.triggeredAfter != 0 ? std::to_string(context.triggeredAfter) : std::string());
    std::string noDiffEntry = std::string("MORL_NO_DIFF=") + (context.noDiff ? "1" : "");
    char* const envp[] = {pwdEntry.data(),
                          documentEntry.data(),
                          oldDocumentEntry.data(),
                          startedEntry.data(),
                          triggeredEntry.data(),
                          noDiffEntry.data(),
                          nullptr};

    // A failed exec (missing file, no permission, no interpreter line) is reported here too.
    Result<pid_t> pid =
        process::spawnWithOutput(scriptPath.c_str(), argv, envp, pipe.value().writeEnd.get());
    if (!pid)
        return systemError("fork/exec", scriptPath, pid.error().errnum);
    // Only the script may hold the write end now, so that end of file comes when it (and
    // whatever it started with its output) is done.
    pipe.value().writeEnd.reset();

    RunningScript script(pid.value(), std::move(pipe.value().readEnd));
    streamOutput(script, res);
    return script.wait(scriptPath);
}

} // namespace morl
