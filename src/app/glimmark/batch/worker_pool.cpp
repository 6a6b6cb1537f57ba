/*
 * Runs each conversion task on its own worker thread, with the calling thread as the only
 * scheduler. Tasks are sorted into one queue per architecture id. The loop then repeats three
 * steps: reap finished threads until there is room, stop if an abort was requested, and start the
 * next task from the lowest id that still has work. Workers go through runConversionTask and
 * runConversion, which turn a false result or an exception into recordFailure; that clears
 * allSucceeded and, under abortOnError, raises the abort flag the loop reads. A final reap with
 * limit 0 waits for every worker still alive.
 */
#include "app/glimmark/batch/worker_pool.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "app/glimmark/convert/texture_conversion.h"
#include "base/log/log.h"
#include "base/log/log_sinks.h"
#include "base/platform/process.h"
#include "base/thread/thread.h"

namespace {

// Zero means the real processor count from getProcessorCount is used.
std::atomic<uint32_t> processorCountForTesting{0};

// One per architecture id; touched by the pool's thread only.
struct TaskQueue {
    std::vector<std::unique_ptr<Thread>> runningThreads;  // started, not reaped, in start order
    std::vector<ConversionTask*> pendingTasks;            // in job order; not owned
    // Index of the first task of pendingTasks not yet started; tasks are never removed, so the
    // queue is done when this reaches the size.
    size_t nextTask = 0;
};

// Ordered by id, so astc (0) starts before dds (1).
using TaskQueues = std::map<int32_t, TaskQueue>;

// The polling interval of the pool's loop, for both reaping and waiting.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The abort flag is only raised, never cleared, here; the pool's loop consumes it with exchange
// before each start.
void recordFailure(ConversionRun& run)
{
    if (run.abortOnError)
        run.progress.abortRequested.store(true);
    run.allSucceeded.store(false);
}

// Adapts the void* work function of Thread to runConversionTask, whose return value is dropped.
void workerEntry(void* data) { runConversionTask(static_cast<ConversionTask*>(data)); }

// Deletes finished workers (each deletion joins its thread) until at most
// limit are alive.
void reapFinishedThreads(TaskProgress& progress, TaskQueues& queues, size_t limit)
{
    // Counted once, then decremented per reaped thread, so each pass need not recount.
    size_t alive = 0;
    for (auto& entry : queues)
        alive += entry.second.runningThreads.size();
    for (;;) {
        for (auto& entry : queues) {
            std::vector<std::unique_ptr<Thread>>& threads = entry.second.runningThreads;
            for (auto it = threads.begin(); it != threads.end();) {
                if ((*it)->finished.load()) {
                    // finishedCount rises when a worker is reaped, not when it ends, so it can lag
                    // the real state by one pause.
                    progress.finishedCount.fetch_add(1);
                    it = threads.erase(it);
                    --alive;
                } else {
                    ++it;
                }
            }
        }
        // With limit maxWorkers - 1, one more start keeps at most maxWorkers alive: 8 processors
        // give maxWorkers 7, so this returns once 6 or fewer are left.
        if (alive <= limit)
            return;
        pause();
    }
}

void startWorker(TaskProgress& progress, TaskQueue& queue)
{
    // nextTask advances before the start, so a task whose thread fails to start is never retried.
    ConversionTask* task = queue.pendingTasks[queue.nextTask++];
    auto thread = std::make_unique<Thread>();
    // Cleared before start because the reaper decides by this flag alone.
    thread->finished.store(false);
    thread->workData = task;
    thread->workFunction = &workerEntry;
    if (!thread->start(thread.get())) {
        // Start has said why; no thread exists, so nothing is waited for.
        Log::getInstance().error("Error: No worker thread could be started for %s; it is not converted.\n",
                                 task->job->targetFile.c_str());
        // Counted as failed and as finished, so finishedCount still reaches taskCount.
        recordFailure(*task->run);
        progress.finishedCount.fetch_add(1);
        return;
    }
    queue.runningThreads.push_back(std::move(thread));
}

}  // namespace

void setWorkerPoolProcessorCountForTesting(uint32_t count) { processorCountForTesting.store(count); }

bool runConversion(ConversionRun& run, TextureJob& job, bool silent)
{
    try {
        // An empty convert function falls back to convertTexture.
        return run.convert ? run.convert(job, silent) : convertTexture(job, silent);
    } catch (const std::bad_alloc&) {
        Log::getInstance().error("Error: Out of memory while converting %s.\n", job.targetFile.c_str());
    } catch (const std::exception& exception) {
        Log::getInstance().error("Internal Error: %s while converting %s.\n", exception.what(), job.targetFile.c_str());
    } catch (...) {
        Log::getInstance().error("Internal Error: Unknown exception while converting %s.\n", job.targetFile.c_str());
    }
    // Reached only after one of the exceptions was caught.
    return false;
}

int32_t runConversionTask(ConversionTask* task)
{
    ConversionRun& run = *task->run;
    // Either sink may be null and is then skipped.
    for (ProtectedLogSink* sink : {run.stdOutLog, run.fileLog}) {
        if (sink != nullptr) {
            sink->registerThread();
            sink->setThreadTag(task->job->targetFile);
        }
    }
    // The result is kept only as a failure record; the thread's return value is always 0.
    if (!runConversion(run, *task->job, task->silent))
        recordFailure(run);
    return 0;
}

void runTasksOnThreadPool(TaskProgress& progress, const TaskList& tasks, bool& aborted)
{
    // All counters and the abort flag are reset, so a TaskProgress reused from an earlier run
    // starts clean.
    progress.taskCount.store(static_cast<uint32_t>(tasks.size()));
    progress.finishedCount.store(0);
    progress.abortRequested.store(false);
    aborted = false;

    TaskQueues queues;
    // Every known architecture gets a queue, even with no tasks; an id not in the table still gets
    // one through operator[] below.
    for (const TextureArchitecture& row : textureArchitectures)
        queues[row.id];
    for (const auto& [architecture, task] : tasks)
        queues[architecture].pendingTasks.push_back(task);

    const uint32_t forced = processorCountForTesting.load();
    const uint32_t processors = forced != 0 ? forced : getProcessorCount();
    // One processor is left to the main thread and the system; a machine with
    // only one still gets one worker.
    const uint32_t maxWorkers = processors > 1 ? processors - 1 : 1;
    Log::getInstance().info("maxThreadCount = %u\n", maxWorkers);

    for (;;) {
        reapFinishedThreads(progress, queues, maxWorkers - 1);
        // Looked at before every start, so no task starts after a failure has asked for the abort.
        if (progress.abortRequested.exchange(false)) {
            aborted = true;
            break;
        }
        // The map is ordered by id, so the lowest id with a pending task is chosen and each queue
        // is started in job order.
        TaskQueue* next = nullptr;
        for (auto& entry : queues) {
            if (entry.second.nextTask < entry.second.pendingTasks.size()) {
                next = &entry.second;
                break;
            }
        }
        // Nothing is left to start; the pool only waits from here on.
        if (next == nullptr)
            break;
        startWorker(progress, *next);
    }
    // Waits for every running worker, also after an abort, since workers use the caller's jobs and
    // sinks.
    reapFinishedThreads(progress, queues, 0);
    if (progress.abortRequested.load())
        aborted = true;
}
