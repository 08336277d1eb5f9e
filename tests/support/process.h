#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process/subprocess_set.h"

namespace morl::testing {

// How a process ended and what it wrote. status is the exit status, or 128 and the signal
// number when a signal ended it (as a shell reports it).
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A child process with its standard output and standard error on pipes of the test, and its
// standard input fed from a string (then closed). env entries ("NAME=VALUE", or "NAME=" to set
// an empty value) are added to the test's own environment, replacing entries of that name;
// "-NAME" removes one.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads both outputs until standard error holds text, or the process has closed both;
    // returns standard error as read so far.
    std::string readErrUntil(std::string_view text);
    // The same for standard output.
    std::string readOutUntil(std::string_view text);

    // Sends a signal.
    void signal(int number);

    // Reads both outputs to their end and waits for the exit.
    ProcessResult wait();

private:
    class Collect;

    // Reads what is available from the outputs, waiting for at least one of them; false once
    // the process has ended.
    bool pump();

    std::string input_; // fed from here as the child reads it
    process::SubprocessSet children_;
    std::size_t child_ = 0;
    pid_t pid_ = -1;
    ProcessResult result_;
};

// Runs a command to its end.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, const std::string& input = "");

} // namespace morl::testing
