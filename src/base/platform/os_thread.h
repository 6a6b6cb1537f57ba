// Operating-system threads (pthreads) for the worker Thread.
//
// An OsThread is created held: its routine runs only after resume(), so that
// name, affinity and priority are in place before any work starts. Every call
// is made by the thread that owns the object (the creating thread); failures
// come back as false with the reason, and only a failed create() leaves no thread.
// The object must not move while a thread runs: the new thread refers to it.
#pragma once

#include <pthread.h>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class OsThread {
public:
    using Routine = void (*)(void* argument);

    // Linux keeps at most 15 bytes of a thread name.
    static constexpr size_t kMaxNameLength = 15;

    OsThread() = default;
    // Resumes a thread still held and waits for it to end.
    ~OsThread();
    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;

    // Creates the thread, held before routine(argument). False (no thread) with the reason.
    bool create(size_t stackSize, Routine routine, void* argument, std::string& error);
    // The name is cut to kMaxNameLength bytes, never inside a UTF-8 character.
    bool setName(const std::string& name, std::string& error);
    // Bit n of mask allows processor n.
    bool setAffinity(uint32_t mask, std::string& error);
    // level: steps above (positive) or below (negative) the process's normal priority,
    // -2 to 2. Raising it usually needs privileges the process does not have.
    bool setPriority(int32_t level, std::string& error);
    void resume();
    // Waits for the thread to end; nothing when there is none.
    void join();

    bool isCreated() const { return created; }
    // The kernel's id of the thread (gettid), 0 before create().
    uint64_t getId() const { return threadId; }

    static uint64_t getCurrentId();
    static std::string cutName(const std::string& name);

    // Test seam: the next `count` calls of create() fail as if the system had
    // refused the thread (EAGAIN).
    static void failNextCreates(int count);

private:
    static void* trampoline(void* self);

    pthread_t handle{};
    bool created = false;
    Routine routine = nullptr;
    void* argument = nullptr;
    uint64_t threadId = 0;

    std::mutex gateLock;
    std::condition_variable gate;
    bool idKnown = false;
    bool released = false;
};
