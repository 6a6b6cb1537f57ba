// Shared by the converter tests: one checked call of a converter, the check of
// its refusals, and a fixture that restores the thread limit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/convert/texture_converter.h"
#include "base/thread/parallel_for.h"
#include "support/test_support.h"

namespace converter_test {

struct Output {
    bool ok = false;
    std::vector<uint8_t> bytes;
};

// The output starts non-null and non-zero: a success must replace it, a failure
// clear it.
inline Output runConverter(ITextureConverter& converter, const void* data, ImageDataType type, uint32_t width,
                           uint32_t height, PixelFormat target, int32_t quality, bool alpha)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[1]);
    uint32_t size = 12345;
    Output result;
    result.ok =
        converter.convert(static_cast<const uint8_t*>(data), type, width, height, target, quality, alpha, out, size);
    if (result.ok) {
        EXPECT_NE(out, nullptr);
        result.bytes.assign(out.get(), out.get() + size);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0u);
    }
    return result;
}

struct Refusal {
    ImageDataType type;
    PixelFormat target;
    const char* message;
};

// Each refusal fails with its message as the one line logged, an error.
inline void expectRefusals(ITextureConverter& converter, const std::vector<Refusal>& refusals, uint32_t width,
                           uint32_t height)
{
    const std::vector<uint8_t> input(size_t(width) * height * 16, 0x3C);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(getPixelFormatName(r.target)) + " from type " + std::to_string(int(r.type)));
        testing_support::CapturingLogSink log;
        EXPECT_FALSE(runConverter(converter, input.data(), r.type, width, height, r.target, 3, false).ok);
        ASSERT_EQ(log.lines.size(), 1u) << log.all();
        EXPECT_EQ(log.lines[0].level, LogLevel::error);
        EXPECT_EQ(log.lines[0].text, r.message);
    }
}

class ThreadLimitReset : public ::testing::Test {
protected:
    void TearDown() override { setParallelThreadLimit(0); }
};

}  // namespace converter_test
