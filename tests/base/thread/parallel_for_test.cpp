/*
 * Runs parallelFor under four thread settings, one of them with failing thread starts. For counts
 * from 0 upward and three minimum range sizes, every index must fall in exactly one range within
 * 0..count.
 */
#include "base/thread/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

struct ThreadSettings {
    uint32_t limit;
    bool failStart;
};

class ParallelForTest : public ::testing::TestWithParam<ThreadSettings> {
protected:
    void SetUp() override
    {
        setParallelThreadLimit(GetParam().limit);
        setParallelThreadStartFailureForTesting(GetParam().failStart);
    }
    // Restores a limit of 0 and ends the start failures, so later tests run with those settings.
    void TearDown() override
    {
        setParallelThreadLimit(0);
        setParallelThreadStartFailureForTesting(false);
    }
};

TEST_P(ParallelForTest, VisitsEveryIndexOnce)
{
    for (uint64_t count : {0ull, 1ull, 7ull, 64ull, 1000ull, 4097ull}) {
        for (uint64_t minPerThread : {0ull, 1ull, 100ull}) {
            // The counters are atomic because ranges may run on several threads at once.
            std::vector<std::atomic<int>> visits(count);
            parallelFor(count, minPerThread, [&](uint64_t begin, uint64_t end) {
                ASSERT_LE(begin, end);
                ASSERT_LE(end, count);
                for (uint64_t i = begin; i < end; ++i)
                    visits[i].fetch_add(1);
            });
            for (uint64_t i = 0; i < count; ++i) {
                ASSERT_EQ(visits[i].load(), 1) << "count " << count << " min " << minPerThread << " index " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelForTest,
                         ::testing::Values(ThreadSettings{1, false}, ThreadSettings{3, false},
                                           ThreadSettings{16, false}, ThreadSettings{8, true}));

}  // namespace
