// The worker pool of a batch run: one worker Thread per texture.
//
// Usage: build a ConversionTask per job (the jobs stay in their JobList, whose
// elements never move), pair each with its job's architecture id, and call
// runTasksOnThreadPool on the main thread. The calling thread drives the pool
// alone, polling every millisecond: it starts at most one worker per pass,
// every astc task before any dds task and each architecture's tasks in job
// order, keeps at most max(1, processors - 1) workers alive, reaps finished
// ones, and returns when none is left. There is no queue shared with the
// workers: a worker touches only its own job, the log sinks (which lock) and
// the run's atomic flags. A worker that cannot be started is a failed
// conversion with an error line; the pool never waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app/glimmark/job/task_progress.h"
#include "app/glimmark/job/texture_job.h"

class ProtectedLogSink;

using ConversionFunction = std::function<bool(TextureJob& job, bool silent)>;

// What the conversions of one batch run share; the application holds one for
// its whole run. Workers clear allSucceeded and may request an abort; the main
// thread reads both after the pool has returned.
struct ConversionRun {
    ProtectedLogSink* stdOutLog = nullptr;  // a worker tags its lines on both, when present
    ProtectedLogSink* fileLog = nullptr;
    bool abortOnError = false;  // set before the conversions start
    std::atomic<bool> allSucceeded{true};
    TaskProgress progress;
    ConversionFunction convert;  // empty: convertTexture; tests put their own here
};

struct ConversionTask {
    ConversionRun* run = nullptr;
    TextureJob* job = nullptr;  // in the run's job list; not owned
    bool silent = false;
};

// (architecture id of the job, task), in job order.
using TaskList = std::vector<std::pair<int32_t, ConversionTask*>>;

// Returns when every started worker has ended; aborted tells whether an abort
// request stopped the starting of workers. Tasks never started stay unconverted.
void runTasksOnThreadPool(TaskProgress& progress, const TaskList& tasks, bool& aborted);

// The work of one worker: registers the thread with both sinks, tags its lines
// with the job's target, converts, and records a failure. Always returns 0.
int32_t runConversionTask(ConversionTask* task);

// One conversion through the run's conversion function, on the calling thread.
// An exception (an allocation too large for the machine) is a failed conversion
// with an error line, so it never ends a worker thread.
bool runConversion(ConversionRun& run, TextureJob& job, bool silent);

// Test seam: the pool acts as if the machine had this many processors; 0
// restores the real count. Process-wide: set it before a pool runs.
void setWorkerPoolProcessorCountForTesting(uint32_t count);
