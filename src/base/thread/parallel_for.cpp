/*
 * Splits [0, count) into contiguous ranges of equal size, the last possibly shorter. It starts a
 * std::thread for each range after the first, runs the first range on the calling thread, then
 * joins them all. The number of ranges is bounded both by getParallelThreadCount() and by count /
 * minPerThread.
 */
#include "base/thread/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/platform/process.h"

namespace {

std::atomic<uint32_t> threadLimit{0};
std::atomic<bool> failThreadStart{false};

}  // namespace

uint32_t getParallelThreadCount()
{
    const uint32_t limit = threadLimit.load(std::memory_order_relaxed);
    return limit != 0 ? limit : getProcessorCount();
}

void setParallelThreadLimit(uint32_t threads) { threadLimit.store(threads, std::memory_order_relaxed); }

void setParallelThreadStartFailureForTesting(bool fail) { failThreadStart.store(fail, std::memory_order_relaxed); }

void parallelFor(uint64_t count, uint64_t minPerThread, const std::function<void(uint64_t, uint64_t)>& body)
{
    if (count == 0)
        return;
    minPerThread = std::max<uint64_t>(1, minPerThread);
    const uint64_t byWork = std::max<uint64_t>(1, count / minPerThread);
    const uint64_t ranges = std::min<uint64_t>(getParallelThreadCount(), byWork);
    if (ranges <= 1) {
        body(0, count);
        return;
    }
    // Example: count 10, minPerThread 3 and eight threads give byWork 3, ranges 3 and perRange 4,
    // so [4,8) and [8,10) go to threads and [0,4) runs here.
    const uint64_t perRange = (count + ranges - 1) / ranges;
    std::vector<std::thread> threads;
    threads.reserve(ranges - 1);
    for (uint64_t begin = perRange; begin < count; begin += perRange) {
        const uint64_t end = std::min(count, begin + perRange);
        bool started = false;
        if (!failThreadStart.load(std::memory_order_relaxed)) {
            try {
                threads.emplace_back(body, begin, end);
                started = true;
            } catch (const std::system_error&) {
            }
        }
        // A range that got no thread runs here at once, before the later ranges are started.
        if (!started)
            body(begin, end);
    }
    // The first range runs last on the calling thread, while the started threads work.
    body(0, std::min(count, perRange));
    for (std::thread& t : threads)
        t.join();
}
