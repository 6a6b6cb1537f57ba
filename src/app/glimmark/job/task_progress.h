// The run state of one worker-pool run, shared between the pool's thread and
// whoever watches or cancels it.
#pragma once

#include <atomic>
#include <cstdint>

struct TaskProgress {
    std::atomic<bool> abortRequested{false};  // set by a failing task or from outside; the pool clears it
    std::atomic<uint32_t> taskCount{0};
    std::atomic<uint32_t> finishedCount{0};  // workers reaped so far
};
