// The worker thread of the conversion pool.
//
// Usage: allocate a Thread, set workData and workFunction, call start(argument)
// (the pool passes the Thread itself), poll `finished` from the creating thread,
// then delete the Thread: the destructor raises `stopRequested` and waits for the
// thread to end. A Thread runs one work function and is never restarted.
// start() reports a thread the system refused with an error line and false;
// such a Thread never sets `finished` and can be deleted at once.
// All fields but the two atomic flags are written before the thread runs and
// not changed while it runs; everything else belongs to the creating thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/os_thread.h"

class Thread {
public:
    using EntryFunction = void (*)(void* argument, std::atomic<bool>* stopRequested);
    using WorkFunction = void (*)(void* data);

    // The conversion needs deep call chains (image codecs, the kits); sanitizer
    // builds need several times the stack of a plain build.
#if defined(GLIMMARK_SANITIZER_BUILD)
    static constexpr size_t kStackSize = 8u << 20;
#else
    static constexpr size_t kStackSize = 1u << 20;
#endif

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the pool's worker: entry runWorker, the name "Texture Converter", the
    // system's default affinity and normal priority.
    bool start(void* argument);
    // Starts entryFunction(entryArgument, &stopRequested) with the name, affinity and
    // priority the fields hold. Affinity and priority failures are warnings only.
    bool launch();

    // The start routine of the operating-system thread.
    static void threadProc(void* thread);
    // The pool's entry: runs workFunction(workData), then sets `finished`.
    static void runWorker(void* argument, std::atomic<bool>* stopRequested);

    EntryFunction entryFunction = nullptr;  // set while a thread runs or awaits its join
    void* entryArgument = nullptr;
    std::atomic<bool> stopRequested{false};
    std::string threadName;
    // -1: the system's default; otherwise a mask of allowed processors (bit n: processor n).
    int32_t affinityMask = -1;
    // 0 highest, 1 above normal, 2 unchanged (no call), 3 below normal, 4 lowest,
    // any other value normal.
    int32_t priorityCode = 2;
    OsThread threadHandle;
    uint64_t threadId = 0;
    void* workData = nullptr;
    WorkFunction workFunction = nullptr;
    std::atomic<bool> finished{false};
};
