/*
 * Runs a pool worker on an OsThread. launch() creates the thread held, applies name, affinity and
 * priority, then releases it. threadProc calls entryFunction, which for the pool is runWorker: it
 * runs the work and sets finished. The destructor raises stopRequested and joins whenever
 * entryFunction is still set, and a failed launch clears it.
 */
#include "base/thread/thread.h"

#include "base/log/log.h"

namespace {

// Priority steps relative to normal; code 2 makes no call.
int32_t priorityLevel(int32_t code)
{
    // Code 0 means two steps up, which OsThread turns into nice lowered by ten.
    switch (code) {
    case 0: return 2;
    case 1: return 1;
    case 3: return -1;
    case 4: return -2;
    default: return 0;
    }
}

}  // namespace

Thread::~Thread()
{
    stopRequested.store(true);
    if (entryFunction != nullptr) {
        threadHandle.join();
        entryFunction = nullptr;
    }
}

bool Thread::start(void* argument)
{
    entryFunction = &Thread::runWorker;
    entryArgument = argument;
    threadName = "Texture Converter";
    priorityCode = 2;
    // -1 leaves the affinity alone and 2 makes no priority call, so this launch only names the
    // thread.
    affinityMask = -1;
    return launch();
}

bool Thread::launch()
{
    // A Thread without an entry, or with a thread already created, is not started again.
    if (entryFunction == nullptr || threadHandle.isCreated())
        return false;
    stopRequested.store(false);

    std::string reason;
    if (!threadHandle.create(kStackSize, &Thread::threadProc, this, reason)) {
        Log::getInstance().error("Error: Failed to create thread '%s' (%s).\n", threadName.c_str(), reason.c_str());
        // Cleared so that the destructor does not join a thread that never existed.
        entryFunction = nullptr;
        return false;
    }
    // Valid here because create() returns only after the new thread has stored its id.
    threadId = threadHandle.getId();

    // Shows in debuggers, top and /proc/<pid>/task/<tid>/comm.
    if (!threadName.empty() && !threadHandle.setName(threadName, reason))
        Log::getInstance().warning("Warning: Failed to name thread '%s' (%s).\n", threadName.c_str(), reason.c_str());
    if (affinityMask != -1 && !threadHandle.setAffinity(static_cast<uint32_t>(affinityMask), reason))
        Log::getInstance().warning("Warning: Failed to set the processor affinity of thread '%s' (%s).\n",
                                   threadName.c_str(), reason.c_str());
    if (priorityCode != 2 && !threadHandle.setPriority(priorityLevel(priorityCode), reason))
        Log::getInstance().warning("Warning: Failed to set the priority of thread '%s' (%s).\n", threadName.c_str(),
                                   reason.c_str());

    // Only now may the routine run; any setting that failed above only warned.
    threadHandle.resume();
    return true;
}

void Thread::threadProc(void* thread)
{
    Thread* self = static_cast<Thread*>(thread);
    self->entryFunction(self->entryArgument, &self->stopRequested);
}

void Thread::runWorker(void* argument, std::atomic<bool>* /*stopRequested*/)
{
    Thread* self = static_cast<Thread*>(argument);
    self->workFunction(self->workData);
    // Set after the work returns, so a poller that sees it may delete the Thread; the destructor
    // still joins.
    self->finished.store(true);
}
