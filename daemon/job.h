#pragma once

#include <mutex>
#include <string>

namespace morl {

// Everything the daemon knows about the provisioning job: empty at start and kept only in
// memory. The job protocol is its only writer.
struct JobState {
    std::string currentProjectID;  // empty: no job is active
    std::string currentProjectPWD; // working directory of the last accepted begin
    std::string stateFilePrefix;   // project id naming the state file
    bool transmitting = false;     // data chunks are stored only while set
    std::string buffer;            // bodies of the job's data chunks, each followed by "\n"
    std::string source;            // where the project comes from, kept beside its state
    bool check = false;            // a check job: its end compares, and applies nothing
    bool noDiff = false;           // a check job whose compares show no content differences
};

// The daemon's one job and the one lock that guards it: every access to state happens with
// lock held, and so POSTs that touch the job are handled one after another.
struct Job {
    std::mutex lock; // not recursive
    JobState state;
};

} // namespace morl
