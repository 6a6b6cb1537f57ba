// Block rows of one image handed out to the threads of a kit call.
//
// The threads come from parallelFor (the process's processors, its thread limit,
// and the calling thread standing in for any thread that cannot start). Rows are
// taken one at a time from a shared counter, so a thread that meets cheap rows
// takes more of them: what decides the bytes is the row, never which thread ran
// it or when.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/thread/parallel_for.h"

// Runs encodeRow(row) once for every row in [0, rows) on up to threadCount
// threads (0: getParallelThreadCount()), fewer when the image has less than
// minBlocksPerThread blocks per thread.
template <typename RowFn>
void forEachBlockRow(uint32_t rows, uint64_t blocksPerRow, uint32_t threadCount, uint64_t minBlocksPerThread,
                     RowFn encodeRow)
{
    const uint64_t requested = threadCount != 0 ? threadCount : getParallelThreadCount();
    const uint64_t byWork =
        std::max<uint64_t>(1, uint64_t(rows) * blocksPerRow / std::max<uint64_t>(1, minBlocksPerThread));
    const uint64_t threads = std::min<uint64_t>({requested, byWork, std::max<uint32_t>(rows, 1)});
    std::atomic<uint32_t> next{0};
    parallelFor(threads, 1, [&](uint64_t, uint64_t) {
        for (uint32_t row = next.fetch_add(1, std::memory_order_relaxed); row < rows;
             row = next.fetch_add(1, std::memory_order_relaxed))
            encodeRow(row);
    });
}
