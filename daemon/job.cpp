#include "job.h"

namespace morl {

JobState& jobState() {
    static JobState state;
    return state;
}

std::mutex& jobLock() {
    static std::mutex lock;
    return lock;
}

} // namespace morl
