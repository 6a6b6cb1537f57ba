// The shared helpers of the kit tests where they decide whether a test fails.
#include "kits/kit_test_util.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kit_test;
using testing_support::TempDir;
using testing_support::writeFile;

// Outside the test body: the statement that must fail sees no locals.
std::vector<std::string> decodePaths;
std::vector<std::vector<uint8_t>> decoded;

// A file Pillow cannot read fails the test with its name and Python's reason,
// and gives no texels; the file beside it still decodes.
TEST(PillowDecode, AFileItCannotReadFailsWithPythonsMessage)
{
    TempDir dir;
    decodePaths = {dir.file("readable.dds"), dir.file("not_an_image.dds")};
    ASSERT_TRUE(writeBlockDds(decodePaths[0], 4, 4, "DXT1", 0, std::vector<uint8_t>(8, 0)));
    ASSERT_TRUE(writeFile(decodePaths[1], "not an image"));
    EXPECT_NONFATAL_FAILURE(decoded = pillowDecode(decodePaths), "not_an_image.dds: UnidentifiedImageError");
    ASSERT_EQ(decoded.size(), 2u);
    std::vector<uint8_t> black(4 * 4 * 4, 0);  // a block of zeros: colour 0 everywhere, opaque
    for (size_t i = 3; i < black.size(); i += 4)
        black[i] = 255;
    EXPECT_EQ(decoded[0], black);
    EXPECT_TRUE(decoded[1].empty());
}

}  // namespace
