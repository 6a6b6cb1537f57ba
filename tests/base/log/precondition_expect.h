// Checks that captured log lines are exactly precondition reports.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

// The lines of count reports, all with message, made by sourceFile.
inline void expectPreconditionReports(const testing_support::CapturingLogSink& sink, const std::string& message,
                                      const std::string& sourceFile, size_t count = 1)
{
    ASSERT_EQ(sink.lines.size(), 4 * count) << sink.all();
    for (size_t i = 0; i < sink.lines.size(); i += 4) {
        for (size_t j = 0; j < 4; ++j)
            EXPECT_EQ(sink.lines[i + j].level, LogLevel::info) << "line " << i + j;
        EXPECT_EQ(sink.lines[i].text, "Error: ");
        EXPECT_EQ(sink.lines[i + 1].text, message + " \n");
        EXPECT_EQ(sink.lines[i + 2].text, "  ");
        const std::string& where = sink.lines[i + 3].text;
        EXPECT_EQ(where.compare(0, sourceFile.size() + 2, sourceFile + " ("), 0) << where;
        EXPECT_EQ(where.back(), ')') << where;
    }
}
