/*
 * Finds the running test's floor for an item in kQualityFloors and checks a measured PSNR against
 * it, printing each measurement when GLIMMARK_PRINT_QUALITY is set.
 */
#include "support/quality_floors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quality_floors {

namespace {

std::string currentTest()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Empty outside a running test, so no entry matches.
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

}  // namespace

double qualityFloor(const std::string& item)
{
    const std::string test = currentTest();
    const QualityFloor* found = nullptr;
    // Scans the whole table so that a duplicate entry is reported; the last match wins.
    for (const QualityFloor& floor : kQualityFloors) {
        if (test == floor.test && item == floor.item) {
            EXPECT_EQ(found, nullptr) << test << " | " << item << " has two quality floors";
            found = &floor;
        }
    }
    if (found == nullptr) {
        ADD_FAILURE() << "no quality floor for " << test << " | " << item << " in tests/support/quality_floors.h";
        // Infinity makes the caller's EXPECT_GE fail as well, so a missing entry never passes.
        return std::numeric_limits<double>::infinity();
    }
    return found->db;
}

void expectQuality(double db, const std::string& item)
{
    if (std::getenv("GLIMMARK_PRINT_QUALITY") != nullptr)
        std::printf("quality: %s | %s | %.4f\n", currentTest().c_str(), item.c_str(), db);
    EXPECT_GE(db, qualityFloor(item)) << item << ": below its floor in tests/support/quality_floors.h";
}

}  // namespace quality_floors
