#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace morl {

// What the daemon is doing, kept for status requests, which are answered at once instead of
// waiting for the job lock. The job protocol and the run it starts write it, always under the
// job lock; anyone may read it. Its own small lock makes every reading a consistent snapshot.
class JobStatus {
public:
    // No job is open.
    void idle();
    // A job for project was opened now and collects data chunks; check: a check job.
    void collecting(std::string_view project, bool check = false);
    // A data chunk was stored; the job's data is now bufferBytes long.
    void chunkStored(std::size_t bufferBytes);
    // The run of project's job starts now.
    void running(std::string_view project);
    // The run was cut short and left its job open: it collects again, as after its begin.
    void leftOpen();
    // The run starts an action's script, and that action has ended. Called once per action:
    // cheap, and without allocation once the text of the longest action so far fits.
    void actionStarted(std::string_view action, std::string_view id, std::string_view kind);
    void actionEnded();

    // The snapshot as one small YAML mapping, each entry on a line of its own.
    std::string text() const;

private:
    enum class State { idle, collecting, running };

    mutable std::mutex lock_;
    State state_ = State::idle;
    std::string project_;
    std::time_t since_ = 0;
    std::uint64_t chunks_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t done_ = 0;
    std::string action_; // empty until the run's first action starts
    bool check_ = false;
};

} // namespace morl
