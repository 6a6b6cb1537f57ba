/*
 * Tests the two ways a texture job gets its settings other than from a metadata file. The first
 * reads an existing DDS file named like the target through extractMetadataFromDds and
 * readJobFromDds, taking its mip count, texture type, pixel format and a downscale factor. The
 * second is applyCommandLineOverrides, which lays ConversionOptions over a list of jobs. The
 * DdsSettings fixture builds jobs in a temporary directory the way the scan would, with absolute
 * source paths. It also captures everything logged during extraction, so each test can check the
 * exact log text and that a failure leaves the job's fields as job() set them.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/batch/job_settings.h"
#include "base/2d/image_descriptor.h"
#include "batch_test_util.h"
#include "support/test_support.h"

namespace {

using batch_testing::realPath;
using batch_testing::writePng;
using batch_testing::writeTexture;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// Evaluated during static initialisation, so registration happens before any test runs; the value
// itself is never read.
const bool nativeLoaderRegistered = batch_testing::registerNativeLoader();

class DdsSettings : public ::testing::Test {
protected:
    // dir is declared before base, so it is constructed first and its path is ready here. The real
    // path is used because error messages print absolute paths, and the expected strings are built
    // from base.
    DdsSettings() : base(realPath(dir.path()) + "/") {}

    // A job as the scan builds it for astc.
    TextureJob job(const std::vector<std::string>& sources, const std::string& target = "rock.ast")
    {
        TextureJob result;
        std::vector<std::string> paths;
        for (const std::string& source : sources)
            paths.push_back(base + source);
        // The defaults a job starts with depend on the names given here: a later test relies on an
        // _alpha source getting bc4 and a scale of 2.
        result.initFromSources(base + target, paths);
        return result;
    }

    struct Extracted {
        bool ok = false;
        std::string log;
    };

    // The sink lives across the call, so it holds everything logged by it. The default
    // architecture is astc, so only ".ast" targets are looked at.
    Extracted extract(TextureJob& target, int32_t architecture = kArchitectureAstc)
    {
        CapturingLogSink log;
        Extracted result;
        result.ok = extractMetadataFromDds(target, architecture);
        result.log = log.all();
        return result;
    }

    TempDir dir;
    std::string base;
};

// In writePng and writeTexture the third argument is the image height; the last argument to
// writeTexture is the mip count, as the checks below show.
TEST_F(DdsSettings, TheExistingDdsFileGivesMipsFormatTypeAndScale)
{
    ASSERT_TRUE(writePng(base + "rock.png", 4, 2048, 3));
    ASSERT_TRUE(writeTexture(base + "rock.dds", 4, 1024, 10));
    TextureJob rock = job({"rock.png"});
    Extracted result = extract(rock);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.log, "");
    // Source height over DDS height: 2048 / 1024 gives 2.
    EXPECT_EQ(rock.downScaleFactor, 2.0f);
    EXPECT_EQ(rock.numMipmaps, 10);
    EXPECT_EQ(rock.textureType, TextureType::TYPE_2D);
    EXPECT_EQ(rock.format, kTargetFormatRgba32);  // rgba32, the pixel format of the DDS file

    // The same height keeps the scale at 1; the target's extension in any case counts.
    ASSERT_TRUE(writeTexture(base + "same.dds", 4, 2048, 0));
    ASSERT_TRUE(writePng(base + "same.png", 4, 2048, 3));
    // The upper-case ".AST" still matches the astc extension.
    TextureJob same = job({"same.png"}, "same.AST");
    EXPECT_TRUE(extract(same).ok);
    EXPECT_EQ(same.downScaleFactor, 1.0f);
    // A DDS file with no mips gives 0, distinct from the -1 a job starts with.
    EXPECT_EQ(same.numMipmaps, 0);
}

TEST_F(DdsSettings, WithoutADdsFileOrTheArchitecturesExtensionNothingChanges)
{
    ASSERT_TRUE(writeTexture(base + "rock.dds", 4, 4, 0));
    // No stone.dds exists, rock.png has the wrong extension, and "st" has none at all. Each
    // returns true with an empty log, because a missing DDS file is not an error.
    for (const char* target : {"stone.ast", "rock.png", "st"}) {
        SCOPED_TRACE(target);
        TextureJob untouched = job({"rock_alpha.png"}, target);
        Extracted result = extract(untouched);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.log, "");
        // These are the values job() gave the rock_alpha.png source, which shows that nothing was
        // read from rock.dds.
        EXPECT_EQ(untouched.downScaleFactor, 2.0f);
        EXPECT_EQ(untouched.numMipmaps, -1);
        EXPECT_EQ(untouched.format, kTargetFormatBc4);
        EXPECT_EQ(untouched.textureType, TextureType::AUTOMATIC);
    }
}

TEST_F(DdsSettings, AFileThatCannotBeUsedIsAnErrorAndChangesNothing)
{
    ASSERT_TRUE(writeTexture(base + "rock.dds", 4, 64, 2));
    ASSERT_TRUE(writePng(base + "tall.png", 4, 128, 3));
    ASSERT_TRUE(writePng(base + "small.png", 4, 32, 3));
    ASSERT_TRUE(batch_testing::writeText(base + "broken.dds", "DDS garbage"));
    ASSERT_TRUE(writePng(base + "broken.png", 4, 64, 3));
    struct FailureCase {
        std::vector<std::string> sources;
        const char* target;
        std::string message;
    };
    // The cases are a missing source, two sources of different heights (128 and 32), a source
    // shorter than the 64-high DDS file, and a DDS file that does not parse.
    const FailureCase kCases[] = {
        {{"missing.png"},
         "rock.ast",
         "Error: Failed to load source file: " + base + "missing.png (No such file or directory)\n"},
        {{"tall.png", "small.png"}, "rock.ast", "Error: The source images have different height.\n"},
        {{"small.png"}, "rock.ast", "Error: Source file (" + base + "small.png) has smaller height than DDS file\n"},
        {{"broken.png"},
         "broken.ast",
         "Error: Failed to load DDS file for metadata extraction: " + base + "broken.dds\n"},
    };
    for (const FailureCase& item : kCases) {
        SCOPED_TRACE(item.message);
        TextureJob failing = job(item.sources, item.target);
        Extracted result = extract(failing);
        EXPECT_FALSE(result.ok);
        // The reader's own line may come first.
        ASSERT_GE(result.log.size(), item.message.size());
        // Only the tail is compared, since the loader's own error line may come before ours.
        EXPECT_EQ(result.log.substr(result.log.size() - item.message.size()), item.message);
        EXPECT_EQ(failing.downScaleFactor, 1.0f);
        EXPECT_EQ(failing.numMipmaps, -1);
        EXPECT_EQ(failing.textureType, TextureType::AUTOMATIC);
    }
}

TEST_F(DdsSettings, ImageTypesFormatsAndAZeroHeight)
{
    struct ImageCase {
        ImageType type;
        ImageFormat format;
        ImageDataType dataType;
        uint32_t channels;
        TextureType textureType;
        // The expected job format as a raw number; 0 in the last two rows is the value the job
        // already had, so it shows no change.
        int32_t format_;
    };
    const ImageCase kCases[] = {
        {IMAGE_2D, ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 3, TextureType::TYPE_2D, 8},
        {IMAGE_2D_ARRAY, ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, TextureType::TYPE_2D_ARRAY, 1},
        {IMAGE_3D, ImageFormat::RGBA, ImageDataType::SIGNED_HALF, 4, TextureType::TYPE_3D, 15},
        {IMAGE_CUBE, ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, TextureType::CUBE, 14},
        // No row for these pixel formats: the format stays.
        {IMAGE_2D, ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 4, TextureType::TYPE_2D, 0},
        {IMAGE_2D, ImageFormat::RGB, ImageDataType::SIGNED_FLOAT, 3, TextureType::TYPE_2D, 0},
    };
    for (const ImageCase& item : kCases) {
        // Case rows are told apart by their texture type alone, which is unique except in the last
        // three rows.
        SCOPED_TRACE(int32_t(item.textureType));
        LoadedImage dds;
        dds.width = dds.height = 8;
        dds.mipCount = 3;
        dds.imageType = item.type;
        dds.format = item.format;
        dds.dataType = item.dataType;
        dds.channels = item.channels;
        TextureJob plain;
        plain.initFromSources("x.ast", {});
        // With no source files there is no source height to compare, which is why the scale stays
        // at 1.
        plain.sourceFiles.clear();
        CapturingLogSink log;
        EXPECT_TRUE(readJobFromDds(dds, plain));
        EXPECT_EQ(log.all(), "");
        EXPECT_EQ(plain.textureType, item.textureType);
        EXPECT_EQ(plain.format, item.format_);
        EXPECT_EQ(plain.numMipmaps, 3);
        EXPECT_EQ(plain.downScaleFactor, 1.0f);
    }

    // A DDS file of zero height is refused before anything divides by it.
    ASSERT_TRUE(writePng(base + "rock.png", 4, 16, 3));
    LoadedImage flat;
    flat.width = 8;
    flat.height = 0;
    TextureJob rock = job({"rock.png"});
    CapturingLogSink log;
    // A height of 0 fails with its own message, and the scale keeps the 1 that rock.png gave the
    // job.
    EXPECT_FALSE(readJobFromDds(flat, rock));
    EXPECT_EQ(log.all(), "Error: The DDS file for metadata extraction has a height of 0.\n");
    EXPECT_EQ(rock.downScaleFactor, 1.0f);
}

TEST(CommandLineOverrides, GivenOptionsReplaceJobSettingsAndFlagsAlwaysCopy)
{
    JobList jobs(2);
    jobs[0].initFromSources("a_alpha.dds", {});
    // Set per job to show which fields the overrides keep and which they replace.
    jobs[0].numMipmaps = 5;  // as a metadata file sets it
    jobs[0].sourceNormalMapFormat = NormalMapFormat::RG;
    jobs[1].initFromSources("b_normal.dds", {});
    jobs[1].ignoreHash = true;
    jobs[1].normalMapFiles = {"old.png"};

    // Nothing given: only the flags change (off).
    ConversionOptions none;
    // The copy keeps jobs intact for the second half of the test.
    JobList untouched = jobs;
    applyCommandLineOverrides(untouched, none);
    EXPECT_EQ(untouched[0].numMipmaps, 5);
    EXPECT_EQ(untouched[0].format, kTargetFormatBc4);
    EXPECT_EQ(untouched[0].downScaleFactor, 2.0f);
    EXPECT_TRUE(untouched[0].mipmapAlphaBoost);
    EXPECT_TRUE(untouched[1].normalizeImage);
    // Plain flags are copied even when not given: ignoreHash was true and is now false.
    EXPECT_FALSE(untouched[1].ignoreHash);
    EXPECT_EQ(untouched[1].normalMapFiles, std::vector<std::string>{"old.png"});
    EXPECT_EQ(untouched[0].sourceNormalMapFormat, NormalMapFormat::RG);
    EXPECT_EQ(untouched[1].sourceNormalMapFormat, NormalMapFormat::UNSET);

    ConversionOptions given;
    // colorSpace 1 turns srgb on, 2 turns it off (see the end of the test), and 0 leaves it.
    given.colorSpace = 1;
    given.numMipmapsGiven = true;
    // numMipmapsGiven is what marks -1 as given, since -1 is also the job's own "not set" value.
    given.numMipmaps = -1;  // "max"
    // The option holds a pointer into the architecture table; the job stores the index,
    // kArchitectureAstc.
    given.architecture = &textureArchitectures[kArchitectureAstc];
    given.format = kTargetFormatBc7;
    given.quality = TextureQuality::LOW;
    given.textureType = TextureType::TYPE_2D_ARRAY;
    given.roughnessChannel = RoughnessChannel::A;
    given.hasExistingMipmaps = ExistingMipmaps::YES;
    given.idealOrigin = IdealOrigin::BOTTOM_LEFT;
    given.signedDistanceWidth = 0.0f;
    // Values of zero or one still replace the job's own: a_alpha's scale of 2 becomes 1.
    given.downScaleFactor = 1.0f;
    // These fields use the same three-way encoding: 2 turns them off here, 1 turns them on, and 0
    // leaves them.
    given.mipmapAlphaBoost = 2;
    given.normalizeImage = 2;
    given.normalizeMipmaps = 2;
    given.normalMapFormat = NormalMapFormat::RGB;
    given.disableCacheServer = given.skipFirstMipmap = given.storeWithIdealOrigin = true;
    given.ignoreTimestamp = given.ignoreHash = given.overwriteNonGenerated = true;
    given.normalMapFiles = {"/n.png"};
    applyCommandLineOverrides(jobs, given);
    for (const TextureJob& job : jobs) {
        EXPECT_TRUE(job.srgb);
        EXPECT_EQ(job.numMipmaps, -1);
        EXPECT_EQ(job.architecture, kArchitectureAstc);
        EXPECT_EQ(job.format, kTargetFormatBc7);
        EXPECT_EQ(job.quality, TextureQuality::LOW);
        EXPECT_EQ(job.textureType, TextureType::TYPE_2D_ARRAY);
        EXPECT_EQ(job.roughnessChannel, RoughnessChannel::A);
        EXPECT_EQ(job.hasExistingMipmaps, ExistingMipmaps::YES);
        EXPECT_EQ(job.idealOrigin, IdealOrigin::BOTTOM_LEFT);
        EXPECT_EQ(job.signedDistanceWidth, 0.0f);
        EXPECT_EQ(job.downScaleFactor, 1.0f);
        EXPECT_FALSE(job.mipmapAlphaBoost || job.normalizeImage || job.normalizeMipmaps);
        EXPECT_EQ(job.normalMapFormat, NormalMapFormat::RGB);
        EXPECT_TRUE(job.disableCacheServer && job.skipFirstMipmap && job.storeWithIdealOrigin && job.ignoreTimestamp &&
                    job.ignoreHash && job.overwriteNonGenerated);
        EXPECT_EQ(job.normalMapFiles, std::vector<std::string>{"/n.png"});
    }
    // Without -sourceNormalMapFormat a job without its own takes -normalMapFormat.
    EXPECT_EQ(jobs[0].sourceNormalMapFormat, NormalMapFormat::RG);
    // Job 1 had UNSET, so it takes normalMapFormat (RGB); job 0 keeps its own RG.
    EXPECT_EQ(jobs[1].sourceNormalMapFormat, NormalMapFormat::RGB);
    given.sourceNormalMapFormat = NormalMapFormat::RG;
    applyCommandLineOverrides(jobs, given);
    EXPECT_EQ(jobs[1].sourceNormalMapFormat, NormalMapFormat::RG);

    // linear, and the other true/false encoding.
    ConversionOptions other;
    other.colorSpace = 2;
    other.mipmapAlphaBoost = 1;
    applyCommandLineOverrides(jobs, other);
    EXPECT_FALSE(jobs[0].srgb);
    EXPECT_TRUE(jobs[0].mipmapAlphaBoost);
}

}  // namespace
