#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/glimmark/batch/job_list.h"
#include "app/glimmark/batch/worker_pool.h"
#include "base/log/log.h"
#include "base/log/log_sinks.h"
#include "base/platform/os_thread.h"

namespace {

// Keeps what a ProtectedLogSink passes on; not registered with the Log itself.
class CollectingSink : public ILogSink {
public:
    void info(const char* text, uint32_t length) override { add(text, length); }
    void warning(const char* text, uint32_t length) override { add(text, length); }
    void error(const char* text, uint32_t length) override { add(text, length); }
    bool reset() override { return true; }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }

private:
    void add(const char* text, uint32_t length)
    {
        std::lock_guard<std::mutex> guard(lock);
        received.emplace_back(text, length);
    }
    std::mutex lock;
    std::vector<std::string> received;
};

// A pool run over fake conversions that record what they saw.
class WorkerPool : public ::testing::Test {
protected:
    WorkerPool() : stdOutLog(&console), fileLog(&file)
    {
        Log::getInstance().addSink(&stdOutLog);
        Log::getInstance().addSink(&fileLog);
        run.stdOutLog = &stdOutLog;
        run.fileLog = &fileLog;
        run.convert = [this](TextureJob& job, bool silent) { return convert(job, silent); };
    }

    ~WorkerPool() override
    {
        Log::getInstance().removeSink(&stdOutLog);
        Log::getInstance().removeSink(&fileLog);
        setWorkerPoolProcessorCountForTesting(0);
    }

    // Jobs named "<architecture>/<index>", in the given architecture order.
    void addJobs(const std::vector<int32_t>& architectures)
    {
        for (int32_t architecture : architectures) {
            jobs.emplace_back();
            jobs.back().architecture = architecture;
            jobs.back().targetFile = std::to_string(architecture) + "/" + std::to_string(jobs.size() - 1);
        }
    }

    bool runPool(uint32_t processors)
    {
        setWorkerPoolProcessorCountForTesting(processors);
        std::vector<ConversionTask> tasks(jobs.size());
        TaskList list;
        for (size_t i = 0; i < jobs.size(); ++i) {
            tasks[i] = {&run, &jobs[i], true};
            list.emplace_back(jobs[i].architecture, &tasks[i]);
        }
        bool aborted = false;
        runTasksOnThreadPool(run.progress, list, aborted);
        return aborted;
    }

    bool convert(TextureJob& job, bool silent)
    {
        EXPECT_TRUE(silent);
        const int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            started.push_back(job.targetFile);
            threads.insert(std::this_thread::get_id());
        }
        Log::getInstance().info("converting\n");
        if (work)
            work(job);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(workMilliseconds));
        job.quality = TextureQuality(7);  // written through the task's pointer
        --running;
        return failing.count(job.targetFile) == 0;
    }

    CollectingSink console;
    CollectingSink file;
    ProtectedLogSink stdOutLog;
    ProtectedLogSink fileLog;
    ConversionRun run;
    JobList jobs;

    std::set<std::string> failing;
    int workMilliseconds = 2;
    std::function<void(const TextureJob&)> work;  // in place of the sleep, while the job counts as running
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::mutex lock;
    std::vector<std::string> started;
    std::set<std::thread::id> threads;
};

// The jobs meet in groups of as many as the pool may run at once (one fewer
// than the processors): each waits until its group is complete, and then a
// few milliseconds more. A pool that runs fewer at a time, or one after
// another, leaves a group waiting until the deadline; one that runs more
// starts another job while a full group lingers.
TEST_F(WorkerPool, AsManyThreadsAtOnceAsOneFewerThanProcessorsAndEveryJobConvertedOnce)
{
    constexpr int kWorkers = 3;
    std::mutex meeting;
    std::condition_variable met;
    int arrived = 0, group = 0, missed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    work = [&](const TextureJob&) {
        {
            std::unique_lock<std::mutex> guard(meeting);
            const int mine = group;
            if (++arrived == kWorkers) {
                arrived = 0;
                ++group;
                met.notify_all();
            } else if (!met.wait_until(guard, deadline, [&] { return group != mine; })) {
                ++missed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    addJobs(std::vector<int32_t>(13 * kWorkers, kArchitectureDds));
    EXPECT_FALSE(runPool(kWorkers + 1));
    EXPECT_EQ(missed, 0) << "jobs that waited in vain for " << kWorkers << " to run at once";
    EXPECT_EQ(group, 13);
    EXPECT_EQ(maxRunning.load(), kWorkers);
    EXPECT_EQ(started.size(), jobs.size());
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()).size(), jobs.size());
    for (const TextureJob& job : jobs)
        EXPECT_EQ(job.quality, TextureQuality(7));
    EXPECT_TRUE(run.allSucceeded.load());
    EXPECT_EQ(run.progress.taskCount.load(), jobs.size());
    EXPECT_EQ(run.progress.finishedCount.load(), jobs.size());
    EXPECT_GE(threads.size(), size_t(kWorkers));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(console.lines().front(), "maxThreadCount = 3\n");
}

TEST_F(WorkerPool, OneOrTwoProcessorsRunOneWorkerAtATimeAstcFirst)
{
    for (uint32_t processors : {1u, 2u}) {
        SCOPED_TRACE(processors);
        jobs.clear();
        started.clear();
        maxRunning = 0;
        addJobs({1, 0, 1, 0, 1});
        EXPECT_FALSE(runPool(processors));
        EXPECT_EQ(maxRunning.load(), 1);
        // Every astc task before any dds task, each architecture in job order.
        EXPECT_EQ(started, (std::vector<std::string>{"0/1", "0/3", "1/0", "1/2", "1/4"}));
        std::vector<std::string> lines = console.lines();
        EXPECT_EQ(lines[lines.size() - 6], "maxThreadCount = 1\n");
    }
}

TEST_F(WorkerPool, WorkerLinesCarryTheirNumberAndTarget)
{
    addJobs({1, 1, 1});
    runPool(2);
    for (CollectingSink* sink : {&console, &file}) {
        std::vector<std::string> lines = sink->lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "maxThreadCount = 1\n");  // the main thread's line is not tagged
        std::set<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            char line[64];
            snprintf(line, sizeof(line), "%5d: converting [1/%d]\n", i + 1, i);
            expected.insert(line);
        }
        EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()), expected);
    }
}

TEST_F(WorkerPool, AFailureClearsAllSucceededAndTheOthersGoOn)
{
    addJobs(std::vector<int32_t>(6, kArchitectureDds));
    failing = {"1/2"};
    EXPECT_FALSE(runPool(3));
    EXPECT_EQ(started.size(), 6u);
    EXPECT_FALSE(run.allSucceeded.load());
    EXPECT_FALSE(run.progress.abortRequested.load());
}

TEST_F(WorkerPool, AbortOnErrorStartsNoFurtherTask)
{
    addJobs(std::vector<int32_t>(6, kArchitectureDds));
    failing = {"1/2"};
    run.abortOnError = true;
    EXPECT_TRUE(runPool(2));
    // One worker at a time: the failure is known before the next start.
    EXPECT_EQ(started, (std::vector<std::string>{"1/0", "1/1", "1/2"}));
    EXPECT_FALSE(run.allSucceeded.load());
    EXPECT_EQ(run.progress.finishedCount.load(), 3u);
    for (size_t i = 3; i < jobs.size(); ++i)
        EXPECT_NE(jobs[i].quality, TextureQuality(7));

    // With several workers, those already running finish their textures: the
    // first fails once all four run, and the others end only after the failure
    // is recorded, so a pool that starts another after it starts a fifth.
    jobs.clear();
    started.clear();
    run.allSucceeded = true;
    addJobs(std::vector<int32_t>(30, kArchitectureDds));
    failing = {"1/0"};
    constexpr int kWorkers = 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    work = [&](const TextureJob& job) {
        const auto waitFor = [&](const std::function<bool()>& done) {
            while (!done() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        if (job.targetFile == "1/0")
            waitFor([&] { return running.load() == kWorkers; });
        else
            waitFor([&] { return !run.allSucceeded.load(); });
    };
    EXPECT_TRUE(runPool(kWorkers + 1));
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"1/0", "1/1", "1/2", "1/3"}));
    EXPECT_EQ(run.progress.finishedCount.load(), started.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        EXPECT_EQ(jobs[i].quality == TextureQuality(7), i < size_t(kWorkers)) << jobs[i].targetFile;
}

TEST_F(WorkerPool, AWorkerThatCannotStartIsAFailedConversionNotAHang)
{
    addJobs(std::vector<int32_t>(4, kArchitectureDds));
    OsThread::failNextCreates(1);
    EXPECT_FALSE(runPool(3));
    // Two workers run at once: which of them records its job first is up to the scheduler.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"1/1", "1/2", "1/3"}));
    EXPECT_FALSE(run.allSucceeded.load());
    EXPECT_EQ(run.progress.finishedCount.load(), 4u);
    std::vector<std::string> lines = console.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("Error: Failed to create thread 'Texture Converter' (", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Error: No worker thread could be started for 1/0; it is not converted.\n");

    // Every start failing: the pool still returns, with every texture failed.
    jobs.clear();
    started.clear();
    addJobs(std::vector<int32_t>(3, kArchitectureAstc));
    OsThread::failNextCreates(3);
    EXPECT_FALSE(runPool(8));
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(run.progress.finishedCount.load(), 3u);

    // With abortOnError the failed start is the first failure.
    jobs.clear();
    addJobs(std::vector<int32_t>(3, kArchitectureDds));
    run.abortOnError = true;
    OsThread::failNextCreates(1);
    EXPECT_TRUE(runPool(8));
    EXPECT_TRUE(started.empty());
    OsThread::failNextCreates(0);
}

TEST_F(WorkerPool, ExceptionsAreFailedConversions)
{
    addJobs({1, 1});
    run.convert = [](TextureJob& job, bool) -> bool {
        if (job.targetFile == "1/0")
            throw std::bad_alloc();
        throw std::runtime_error("broken");
    };
    runPool(2);
    EXPECT_FALSE(run.allSucceeded.load());
    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "    1: Error: Out of memory while converting 1/0. [1/0]\n");
    EXPECT_EQ(lines[2], "    2: Internal Error: broken while converting 1/1. [1/1]\n");
}

}  // namespace
