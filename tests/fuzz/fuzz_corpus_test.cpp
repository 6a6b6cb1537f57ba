// Replays the kept fuzz corpus of every reader: the inputs that once failed and
// those that reach new code, each from a heap block of exactly its size.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "support/test_support.h"

namespace {

// Lists the entry names in the directory, skipping any name that starts with a dot (which drops
// "." and ".."), and sorts them so every run replays the inputs in the same order. A directory
// that cannot be opened gives an empty list, and the test fails on that.
std::vector<std::string> corpusFiles(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FuzzCorpus : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputIsReadOrRefusedCleanly)
{
    const FuzzTarget& target = GetParam();
    const std::string directory = std::string(GLIMMARK_SOURCE_DIR) + "/tests/fuzz/corpus/" + target.name;
    const std::vector<std::string> names = corpusFiles(directory);
    ASSERT_FALSE(names.empty()) << directory;
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(testing_support::readFile(directory + "/" + name, bytes)) << name;
        // The copy goes into a block exactly as large as the input, so a sanitizer reports any
        // read past its end. An empty input still gets a one-byte block, but its size is passed as
        // 0.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        EXPECT_TRUE(target.keepsContract(exact.get(), bytes.size())) << name;
    }
}

// Each row of the target table becomes its own test, named after its corpus directory.
INSTANTIATE_TEST_SUITE_P(Readers, FuzzCorpus, ::testing::ValuesIn(kFuzzTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
