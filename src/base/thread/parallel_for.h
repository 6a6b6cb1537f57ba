// Splitting a loop over the processors this process may use.
//
// parallelFor runs body over [0, count) in contiguous ranges, one per thread,
// the calling thread taking the first. Each index is visited exactly once and
// the ranges do not depend on timing, so work that writes only its own
// indices gives the same bytes whatever the thread count. A thread that cannot
// be started leaves its range to the calling thread.
#pragma once

#include <cstdint>
#include <functional>

// The threads parallelFor uses: the limit set below, else getProcessorCount().
uint32_t getParallelThreadCount();

// 0 restores the processor count. For tests and benchmarks that compare thread
// counts; process-wide, so set it before work starts.
void setParallelThreadLimit(uint32_t threads);

// minPerThread: the smallest range worth a thread of its own (at least 1).
void parallelFor(uint64_t count, uint64_t minPerThread, const std::function<void(uint64_t begin, uint64_t end)>& body);

// Test seam: when set, starting a thread fails (as when the system has none to spare).
void setParallelThreadStartFailureForTesting(bool fail);
