/*
 * Starts real Thread objects and checks what each worker sees from inside its thread: name, stack
 * size, kernel thread id, nice value and affinity. observe gathers these into an Observation,
 * which the test reads after waiting on an atomic flag. Other tests cover name cutting, the stop
 * flag the destructor raises, creation refused through OsThread::failNextCreates, and the rule
 * that a Thread launches at most once. Affinity and priority failures only log warnings.
 * CapturingLogSink collects the log lines the tests check.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/thread/thread.h"
#include "support/test_support.h"

namespace {

// What a worker saw of its own thread.
struct Observation {
    std::atomic<bool> ran{false};
    std::string name;
    size_t stackSize = 0;
    uint64_t threadId = 0;
    int nice = 0;
    // Valid only once ran is true.
    cpu_set_t affinity;
};

void observe(void* data)
{
    Observation* seen = static_cast<Observation*>(data);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    seen->name = name;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &seen->stackSize);
        pthread_attr_destroy(&attributes);
    }
    seen->threadId = static_cast<uint64_t>(gettid());
    seen->nice = getpriority(PRIO_PROCESS, 0);
    CPU_ZERO(&seen->affinity);
    sched_getaffinity(0, sizeof(seen->affinity), &seen->affinity);
    // ran is stored last, so a reader that sees it true also sees every field above.
    seen->ran.store(true);
}

void waitFor(const std::atomic<bool>& flag)
{
    // Polls every millisecond with no timeout.
    while (!flag.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Thread, StartRunsTheWorkAndSetsFinished)
{
    Observation seen;
    Thread* thread = new Thread();
    thread->workData = &seen;
    thread->workFunction = &observe;
    ASSERT_TRUE(thread->start(thread));
    waitFor(thread->finished);
    EXPECT_TRUE(seen.ran.load());
    // The name is cut to what Linux keeps (15 bytes).
    EXPECT_EQ(seen.name, "Texture Convert");
    EXPECT_EQ(thread->threadName, "Texture Converter");
    // The stack must be at least 1 MiB.
    EXPECT_GE(seen.stackSize, size_t(1) << 20);
    EXPECT_EQ(seen.threadId, thread->threadId);
    // The work runs on its own kernel thread, not the test's.
    EXPECT_NE(thread->threadId, static_cast<uint64_t>(gettid()));
    delete thread;
}

TEST(Thread, NamesAreCutWithoutSplittingACharacter)
{
    EXPECT_EQ(OsThread::cutName("short"), "short");
    EXPECT_EQ(OsThread::cutName("exactly15bytes!"), "exactly15bytes!");
    // "é" is two bytes at offsets 14 and 15: it goes whole.
    EXPECT_EQ(OsThread::cutName("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(Thread, DestructorRaisesTheStopFlagAndWaits)
{
    struct Loop {
        std::atomic<bool> started{false};
        std::atomic<bool> sawStop{false};
    } loop;
    Thread* thread = new Thread();
    thread->entryFunction = [](void* argument, std::atomic<bool>* stop) {
        Loop* self = static_cast<Loop*>(argument);
        self->started.store(true);
        while (!stop->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->sawStop.store(true);
    };
    thread->entryArgument = &loop;
    thread->threadName = "stop test";
    // launch hands entryFunction the entryArgument and a pointer to the stop flag.
    ASSERT_TRUE(thread->launch());
    waitFor(loop.started);
    EXPECT_FALSE(loop.sawStop.load());
    delete thread;  // would hang if the flag were raised after the wait
    EXPECT_TRUE(loop.sawStop.load());
}

TEST(Thread, RefusedThreadIsReportedAndNeverFinishes)
{
    testing_support::CapturingLogSink log;
    Observation seen;
    Thread* thread = new Thread();
    thread->workData = &seen;
    thread->workFunction = &observe;
    // Only the next creation fails.
    OsThread::failNextCreates(1);
    EXPECT_FALSE(thread->start(thread));
    EXPECT_TRUE(log.contains("Error: Failed to create thread 'Texture Converter'")) << log.all();
    // finished stays false when no thread ran.
    EXPECT_FALSE(thread->finished.load());
    delete thread;  // no thread to wait for
    EXPECT_FALSE(seen.ran.load());

    // The seam is used up: the next thread starts.
    Thread second;
    second.workData = &seen;
    second.workFunction = &observe;
    ASSERT_TRUE(second.start(&second));
    waitFor(second.finished);
    EXPECT_TRUE(seen.ran.load());
}

TEST(Thread, LaunchesOnlyWithAnEntryAndNeverTwice)
{
    testing_support::CapturingLogSink log;
    Thread* idle = new Thread();
    EXPECT_FALSE(idle->launch());  // no entry function
    EXPECT_FALSE(idle->threadHandle.isCreated());
    // A failed launch leaves no handle and an id of 0.
    EXPECT_EQ(idle->threadId, 0u);
    delete idle;  // nothing to wait for

    std::atomic<int> runs{0};
    Thread thread;
    thread.entryFunction = [](void* argument, std::atomic<bool>* stop) {
        static_cast<std::atomic<int>*>(argument)->fetch_add(1);
        while (!stop->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    thread.entryArgument = &runs;
    ASSERT_TRUE(thread.launch());
    const uint64_t firstId = thread.threadId;
    // A second launch is refused and keeps the id.
    EXPECT_FALSE(thread.launch());  // a Thread is never restarted
    EXPECT_EQ(thread.threadId, firstId);
    // Raises the stop flag itself and joins, so the worker leaves its loop.
    thread.stopRequested.store(true);
    thread.threadHandle.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(log.all(), "");
}

TEST(Thread, AffinityAndLowerPriorityAreApplied)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    // affinityMask is 32 bits, so only processors 0..31 can be chosen.
    while (cpu < 32 && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    if (cpu == 32)
        GTEST_SKIP() << "no allowed processor below 32";

    testing_support::CapturingLogSink log;
    Observation seen;
    Thread thread;
    thread.entryFunction = &Thread::runWorker;
    thread.entryArgument = &thread;
    thread.workData = &seen;
    thread.workFunction = &observe;
    thread.threadName = "affinity";
    // One bit for that processor: processor 3 gives 8.
    thread.affinityMask = int32_t(uint32_t(1) << cpu);
    thread.priorityCode = 4;  // lowest: lowering needs no privilege
    int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    ASSERT_TRUE(thread.launch());
    waitFor(thread.finished);
    EXPECT_EQ(seen.name, "affinity");
    EXPECT_EQ(CPU_COUNT(&seen.affinity), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &seen.affinity));
    // Code 4 adds 10 to the process's nice value, capped at 19: 0 becomes 10, and 12 becomes 19.
    EXPECT_EQ(seen.nice, processNice + 10 > 19 ? 19 : processNice + 10);
    EXPECT_EQ(log.all(), "");
}

TEST(Thread, AffinityAndPriorityFailuresAreNotFatal)
{
    testing_support::CapturingLogSink log;
    Observation seen;
    Thread thread;
    thread.entryFunction = &Thread::runWorker;
    thread.entryArgument = &thread;
    thread.workData = &seen;
    thread.workFunction = &observe;
    thread.threadName = "no processor";
    thread.affinityMask = 0;  // allows no processor: the system refuses it
    thread.priorityCode = 0;  // highest: refused without privileges, allowed as root
    ASSERT_TRUE(thread.launch());
    waitFor(thread.finished);
    EXPECT_TRUE(seen.ran.load());
    // Only the affinity warning is checked, since the priority change may succeed as root.
    EXPECT_TRUE(log.contains("Warning: Failed to set the processor affinity of thread 'no processor'")) << log.all();
}

}  // namespace
