/*
 * Starts one child in a subprocess set and gathers its output and exit status in result_. All
 * progress comes from pump(), one poll per call; the two readers and wait() differ just in when
 * they stop calling it. Both streams are collected whichever one is awaited, and runProcess is the
 * plain start-and-wait case.
 */
#include "support/process.h"

#include <stdexcept>

#include "process/spawn.h"

namespace morl::testing {

namespace {

// Changes apply in order, so the last one for a name wins: "A=1" followed by "-A" leaves no A.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env = process::currentEnvironment();
    for (const std::string& change : changes) {
        bool remove = change.starts_with("-");
        std::string name = remove ? change.substr(1) : change.substr(0, change.find('='));
        // The "=" limits the match to the whole name: a change to PATH leaves PATH_INFO alone.
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (!remove)
            env.push_back(change);
    }
    return env;
}

} // namespace

// Appends what the child writes to the result, and takes its exit status.
class Process::Collect : public process::SubprocessEvents {
public:
    explicit Collect(ProcessResult& result) : result_(result) {}
    void output(std::size_t, process::Stream stream, std::string_view bytes) override {
        (stream == process::Stream::out ? result_.out : result_.err).append(bytes);
    }
    void closed(std::size_t, process::Stream) override {}
    void exited(std::size_t, process::ExitStatus status) override {
        result_.status = status.status;
    }

private:
    ProcessResult& result_;
};

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& input)
    : input_(input) {
    Result<std::size_t> child = children_.start(argv, environment(env), input_);
    if (!child)
        throw std::runtime_error("cannot start " + argv.front() + ": " + child.error().text);
    child_ = child.value();
    pid_ = children_.pid(child_);
}

// The set kills and reaps a child still running.
Process::~Process() = default;

// The poll that sees the exit still returns true; the call after it returns false.
bool Process::pump() {
    if (!children_.running(child_))
        return false;
    Collect collect(result_);
    if (Result<void> polled = children_.poll(collect); !polled)
        throw std::runtime_error(polled.error().text);
    return true;
}

// Searches everything read since the start, so text that came earlier returns at once without a
// poll.
std::string Process::readErrUntil(std::string_view text) {
    while (result_.err.find(text) == std::string::npos && pump()) {
    }
    return result_.err;
}

std::string Process::readOutUntil(std::string_view text) {
    while (result_.out.find(text) == std::string::npos && pump()) {
    }
    return result_.out;
}

void Process::signal(int number) {
    children_.signal(child_, number);
}

ProcessResult Process::wait() {
    while (pump()) {
    }
    return result_;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input) {
    Process process(argv, env, input);
    return process.wait();
}

} // namespace morl::testing
