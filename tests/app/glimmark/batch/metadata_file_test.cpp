/*
 * Tests loadMetadataFile, which reads an XML metadata document and fills a TextureJob from it. The
 * target and default source paths come from the file's own name and the chosen architecture. Key
 * names and values are matched in any case, numbers are checked strictly, and image lists, the
 * ignore flag and every refusal are covered, each refusal with its one error line. The
 * MetadataFile fixture writes the text into a temporary directory, calls the loader under a
 * capturing log sink, and returns the loaded and ignored flags, the job and the log together.
 * describeSettings flattens all of that onto one string, so two loads can be compared in one
 * check. Mip counts are also put through parseCommandLine to show that both places read them
 * alike.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/batch/metadata_file.h"
#include "app/glimmark/job/texture_job.h"
#include "base/platform/os_file.h"
#include "batch_test_util.h"
#include "support/test_support.h"

namespace {

using batch_testing::realPath;
using batch_testing::writeText;
using testing_support::CapturingLogSink;
using testing_support::TempDir;

// Evaluated during static initialisation, before any test runs; the value is never read.
const bool nativeLoaderRegistered = batch_testing::registerNativeLoader();

// kDds is the default, giving ".dds" targets; kAstc turns rock.mxm into the target rock.ast.
const TextureArchitecture& kDds = textureArchitectures[kArchitectureDds];
const TextureArchitecture& kAstc = textureArchitectures[kArchitectureAstc];

class MetadataFile : public ::testing::Test {
protected:
    // dir is declared before base, so its path exists here. The real path matches the absolute
    // paths in logged messages and job fields.
    MetadataFile() : base(realPath(dir.path()) + "/") {}

    struct Loaded {
        bool loaded = false;
        bool ignored = false;
        TextureJob job;
        std::string log;
    };

    // Writing to the same name overwrites the previous file, so tests reuse one name across loads.
    // Empty sources lets the loader choose its defaults or read the file's image list.
    Loaded load(const std::string& name, const std::string& text, const TextureArchitecture& architecture = kDds,
                std::vector<std::string> sources = {})
    {
        Loaded result;
        EXPECT_TRUE(writeText(base + name, text));
        CapturingLogSink log;
        result.loaded = loadMetadataFile(base + name, architecture, result.job, result.ignored, std::move(sources));
        result.log = log.all();
        return result;
    }

    // Only the file's existence matters, for the choice of default sources; the content is never
    // read as an image.
    void touch(const std::string& name) { ASSERT_TRUE(writeText(base + name, "x")); }

    // The file is refused and nothing written; the lines logged.
    static std::string refused(const std::string& path)
    {
        TextureJob job;
        // Starting at true, the check below only shows that a refusal does not clear the flag.
        bool ignored = true;
        CapturingLogSink log;
        EXPECT_FALSE(loadMetadataFile(path, kDds, job, ignored, {}));
        EXPECT_TRUE(ignored);
        EXPECT_EQ(job.targetFile, "");
        // An empty target and srgb still false show that nothing from the file reached the job.
        EXPECT_FALSE(job.srgb);
        return log.all();
    }

    // What a metadata file gave its job, on one line to compare.
    static std::string describeSettings(const Loaded& result)
    {
        const TextureJob& job = result.job;
        std::string text =
            std::string(result.loaded ? "loaded" : "refused") + (result.ignored ? " ignored" : "") +
            " log=" + result.log + " srgb=" + std::to_string(job.srgb) + " mips=" + std::to_string(job.numMipmaps) +
            " existing=" + std::to_string(int32_t(job.hasExistingMipmaps)) +
            " distance=" + std::to_string(job.signedDistanceWidth) + " scale=" + std::to_string(job.downScaleFactor) +
            " boost=" + std::to_string(job.mipmapAlphaBoost) + " thresholds=";
        for (float threshold : job.mipmapAlphaBoostThresholds)
            text += std::to_string(threshold) + ";";
        return text + " normals=" + std::to_string(int32_t(job.normalMapFormat)) +
               " normalizeImage=" + std::to_string(job.normalizeImage) +
               " normalizeMipmaps=" + std::to_string(job.normalizeMipmaps) + " format=" + std::to_string(job.format) +
               " quality=" + std::to_string(int32_t(job.quality)) +
               " origin=" + std::to_string(int32_t(job.idealOrigin)) +
               " type=" + std::to_string(int32_t(job.textureType)) +
               " roughness=" + std::to_string(int32_t(job.roughnessChannel)) +
               " sourceNormals=" + std::to_string(int32_t(job.sourceNormalMapFormat));
    }

    TempDir dir;
    std::string base;
};

TEST_F(MetadataFile, EveryKeyIsReadWhateverTheCaseOfNamesAndValues)
{
    Loaded result = load("rock.mxm",
                         "<METADATA><Srgb>TRUE</Srgb><NUMMIPMAPS> 12 </NUMMIPMAPS>"
                         "<hasExistingMipmaps>True</hasExistingMipmaps><signedDistanceWidth>2.5</signedDistanceWidth>"
                         "<downScaleFactor>4</downScaleFactor><mipmapAlphaBoost>true</mipmapAlphaBoost>"
                         "<mipmapAlphaBoostThresholds>0.25;0.5;</mipmapAlphaBoostThresholds>"
                         "<normalMapFormat>RG</normalMapFormat><normalizeImage>true</normalizeImage>"
                         "<normalizeMipmaps>yes</normalizeMipmaps><format>BC7</format><quality>LOW</quality>"
                         "<idealOrigin>BottomLeft</idealOrigin><textureType>Cube</textureType>"
                         "<roughnessChannel>G</roughnessChannel>"
                         "<normalMapImages><image name='n/./a_normal.png'/><image name='/abs/b.png'/></normalMapImages>"
                         "<sourceNormalMapFormat>rgb</sourceNormalMapFormat></METADATA>",
                         kAstc);
    ASSERT_TRUE(result.loaded) << result.log;
    EXPECT_FALSE(result.ignored);
    EXPECT_EQ(result.log, "");
    const TextureJob& job = result.job;
    // The target is the metadata file's stem plus the architecture's extension: rock.mxm with astc
    // gives rock.ast.
    EXPECT_EQ(job.targetFile, base + "rock.ast");
    EXPECT_EQ(job.sourceFiles, std::vector<std::string>{base + "rock.png"});  // need not exist
    EXPECT_FALSE(job.takeMetadataFromDds);
    EXPECT_TRUE(job.srgb);
    EXPECT_EQ(job.numMipmaps, 12);
    EXPECT_EQ(job.hasExistingMipmaps, ExistingMipmaps::YES);
    EXPECT_EQ(job.signedDistanceWidth, 2.5f);
    EXPECT_EQ(job.downScaleFactor, 4.0f);
    EXPECT_TRUE(job.mipmapAlphaBoost);
    // The trailing ';' adds an empty part, read as 0, so "0.25;0.5;" gives three values.
    EXPECT_EQ(job.mipmapAlphaBoostThresholds, (std::vector<float>{0.25f, 0.5f, 0.0f}));
    EXPECT_EQ(job.normalMapFormat, NormalMapFormat::RG);
    EXPECT_TRUE(job.normalizeImage);
    // Only true-like values count: "yes" leaves normalizeMipmaps false.
    EXPECT_FALSE(job.normalizeMipmaps);
    EXPECT_EQ(job.format, kTargetFormatBc7);
    EXPECT_EQ(job.quality, TextureQuality::LOW);
    EXPECT_EQ(job.idealOrigin, IdealOrigin::BOTTOM_LEFT);
    EXPECT_EQ(job.textureType, TextureType::CUBE);
    EXPECT_EQ(job.roughnessChannel, RoughnessChannel::G);
    // Normal maps stay relative to the working directory.
    EXPECT_EQ(job.normalMapFiles, (std::vector<std::string>{"n/a_normal.png", "/abs/b.png"}));
    EXPECT_EQ(job.sourceNormalMapFormat, NormalMapFormat::RGB);
}

TEST_F(MetadataFile, ValuesOutsideTheirTablesLeaveTheDefaults)
{
    Loaded result = load("mask_alpha.mxm",
                         "<metadata><numMipmaps>MAX</numMipmaps><hasExistingMipmaps>no</hasExistingMipmaps>"
                         "<format>bc2</format><quality>best</quality><textureType>1d</textureType>"
                         "<normalMapFormat>xyz</normalMapFormat>"
                         "<unknownKey>1</unknownKey><numMipmaps>7</numMipmaps></metadata>");
    ASSERT_TRUE(result.loaded);
    EXPECT_EQ(result.log, "");
    const TextureJob& job = result.job;
    // Only the first numMipmaps counts: "MAX" gives -1 and the later 7 is ignored.
    EXPECT_EQ(job.numMipmaps, -1);  // the first element counts
    EXPECT_EQ(job.hasExistingMipmaps, ExistingMipmaps::NO);
    // "bc2" is not in the format table, so the default for an _alpha name stays.
    EXPECT_EQ(job.format, kTargetFormatBc4);  // an all-alpha texture keeps bc4
    EXPECT_EQ(job.quality, TextureQuality::STANDARD);
    EXPECT_EQ(job.textureType, TextureType::AUTOMATIC);
    EXPECT_EQ(job.normalMapFormat, NormalMapFormat::UNSET);
    EXPECT_EQ(job.signedDistanceWidth, 4.0f);  // the all-alpha default
    // "none" on a specular texture skips the normal maps and their format.
    Loaded none = load("s_specular.mxm",
                       "<metadata><roughnessChannel>none</roughnessChannel><normalMapFormat>rg</normalMapFormat>"
                       "<normalMapImages><image name='n.png'/></normalMapImages></metadata>");
    ASSERT_TRUE(none.loaded);
    EXPECT_EQ(none.job.roughnessChannel, RoughnessChannel::NONE);
    EXPECT_TRUE(none.job.normalMapFiles.empty());
    EXPECT_EQ(none.job.sourceNormalMapFormat, NormalMapFormat::UNSET);
    // Absent on a specular texture: the default red channel reads them.
    Loaded specular = load("t_specular.mxm",
                           "<metadata><normalMapFormat>rg</normalMapFormat>"
                           "<normalMapImages><image name='n.png'/></normalMapImages></metadata>");
    ASSERT_TRUE(specular.loaded);
    // With no roughnessChannel element a specular texture gets R, and then the normal maps and
    // their format are read.
    EXPECT_EQ(specular.job.roughnessChannel, RoughnessChannel::R);
    EXPECT_EQ(specular.job.normalMapFiles, std::vector<std::string>{"n.png"});
    EXPECT_EQ(specular.job.sourceNormalMapFormat, NormalMapFormat::RG);
}

TEST_F(MetadataFile, NumbersUpToTheEdgeOfTheirRangeAreRead)
{
    // The numbers sit at the edges: 1e-50 underflows to 0 and is accepted, while 1e39 overflows
    // and is refused in a later test. +99999999999 is past int32 and saturates.
    Loaded result = load("rock.mxm",
                         "<metadata><signedDistanceWidth>3.4e38</signedDistanceWidth>"
                         "<downScaleFactor>1e-50</downScaleFactor><numMipmaps>+99999999999</numMipmaps>"
                         "<mipmapAlphaBoostThresholds>-3.4e38;1E38; .5;;</mipmapAlphaBoostThresholds></metadata>");
    ASSERT_TRUE(result.loaded) << result.log;
    EXPECT_EQ(result.log, "");
    EXPECT_FLOAT_EQ(result.job.signedDistanceWidth, 3.4e38f);
    EXPECT_EQ(result.job.downScaleFactor, 0.0f);
    EXPECT_EQ(result.job.numMipmaps, INT32_MAX);  // saturated, as on the command line
    // Empty parts read as 0.
    ASSERT_EQ(result.job.mipmapAlphaBoostThresholds.size(), 5u);
    EXPECT_FLOAT_EQ(result.job.mipmapAlphaBoostThresholds[0], -3.4e38f);
    EXPECT_FLOAT_EQ(result.job.mipmapAlphaBoostThresholds[1], 1e38f);
    EXPECT_EQ(result.job.mipmapAlphaBoostThresholds[2], 0.5f);
    EXPECT_EQ(result.job.mipmapAlphaBoostThresholds[3], 0.0f);
    EXPECT_EQ(result.job.mipmapAlphaBoostThresholds[4], 0.0f);
}

// A mip count means in a metadata file what it means on the command line: -1,
// like "max", asks for every level (read loosely, "-1" was once 0, no levels).
TEST_F(MetadataFile, MipCountsReadAsOnTheCommandLine)
{
    struct Case {
        const char* text;
        int32_t mips;
    };
    // "-0" reads as 0, and 99999999999 saturates to INT32_MAX both here and on the command line.
    const Case kCases[] = {
        {"-1", -1}, {"max", -1}, {"0", 0}, {"-0", 0}, {"+3", 3}, {"99999999999", INT32_MAX},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.text);
        Loaded result =
            load("rock.mxm", std::string("<metadata><numMipmaps>") + item.text + "</numMipmaps></metadata>");
        ASSERT_TRUE(result.loaded) << result.log;
        EXPECT_EQ(result.log, "");
        EXPECT_EQ(result.job.numMipmaps, item.mips);

        // The same text goes through the command-line parser, which must accept it silently and
        // give the same count.
        batch_testing::Arguments arguments({"-inputs", base + "rock.mxm", "-numMipmaps", item.text});
        ConversionOptions options;
        testing::internal::CaptureStderr();
        const bool accepted = parseCommandLine(arguments.list(), options);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(accepted);
        EXPECT_TRUE(options.numMipmapsGiven);
        EXPECT_EQ(options.numMipmaps, item.mips);
    }
}

// An element with no text leaves the job's value, however the blank is
// written: the XML layer drops plain white space, but a CDATA section or a
// character reference hands it on as text.
TEST_F(MetadataFile, BlankKeysLeaveTheJobsValues)
{
    // These are the numeric keys plus two flags; a blank read as a value would show as 0, false or
    // a parse error.
    const char* const kKeys[] = {"numMipmaps",       "signedDistanceWidth",
                                 "downScaleFactor",  "mipmapAlphaBoostThresholds",
                                 "mipmapAlphaBoost", "hasExistingMipmaps"};
    // Null: the element closes itself.
    const char* const kBlanks[] = {nullptr,
                                   "",
                                   " \r\n\t ",
                                   "<!-- none -->",
                                   "&#32;",
                                   "&#9;&#10;&#13;",
                                   "<![CDATA[]]>",
                                   "<![CDATA[ \t ]]>",
                                   " <![CDATA[ ]]> &#32; "};
    // An alpha mask: a blank read as a value would change its defaults.
    const Loaded plain = load("mask_alpha.mxm", "<metadata/>");
    ASSERT_TRUE(plain.loaded);
    for (const char* key : kKeys) {
        for (const char* blank : kBlanks) {
            // A null blank becomes a self-closing element, for example <numMipmaps/>.
            const std::string element = blank == nullptr ? std::string("<") + key + "/>"
                                                         : std::string("<") + key + ">" + blank + "</" + key + ">";
            SCOPED_TRACE(element);
            const Loaded result = load("mask_alpha.mxm", "<metadata>" + element + "</metadata>");
            EXPECT_TRUE(result.loaded) << result.log;
            // The loop skips to the next case so a failed load does not go on to compare a default
            // job.
            if (!result.loaded)
                continue;
            EXPECT_EQ(result.log, "");
            EXPECT_EQ(result.job.numMipmaps, plain.job.numMipmaps);
            EXPECT_EQ(result.job.signedDistanceWidth, plain.job.signedDistanceWidth);
            EXPECT_EQ(result.job.downScaleFactor, plain.job.downScaleFactor);
            EXPECT_EQ(result.job.mipmapAlphaBoostThresholds, plain.job.mipmapAlphaBoostThresholds);
            EXPECT_EQ(result.job.mipmapAlphaBoost, plain.job.mipmapAlphaBoost);
            EXPECT_EQ(result.job.hasExistingMipmaps, plain.job.hasExistingMipmaps);
        }
    }
}

// A value reads the same however it is padded or split: plain text, CDATA
// sections and character references are all text, and the white space around
// the whole is no part of the value.
TEST_F(MetadataFile, PaddedOrSplitValuesReadAsTheValueAlone)
{
    struct Key {
        const char* name;
        // Each value differs from the default, so the plain load must change the description;
        // "max" is the one exception and is not checked.
        const char* value;  // unlike the default, "max" aside
    };
    const Key kKeys[] = {
        {"ignore", "true"},
        {"srgb", "true"},
        {"numMipmaps", "max"},
        {"numMipmaps", "7"},
        {"hasExistingMipmaps", "true"},
        {"signedDistanceWidth", "2.5"},
        {"downScaleFactor", "4"},
        {"mipmapAlphaBoost", "true"},
        {"mipmapAlphaBoostThresholds", "0.25;0.5"},
        {"normalMapFormat", "rg"},
        {"normalizeImage", "true"},
        {"normalizeMipmaps", "true"},
        {"format", "bc7"},
        {"quality", "low"},
        {"idealOrigin", "bottomLeft"},
        {"textureType", "cube"},
        {"roughnessChannel", "g"},
        {"sourceNormalMapFormat", "rg"},
    };
    struct Spelling {
        const char* name;
        std::function<std::string(const std::string&)> spell;
    };
    // Each spelling wraps the value in white space, CDATA, character references or a comment.
    // "split by a CDATA" turns "bc7" into "b" plus a CDATA holding "c7 ", which must join back
    // into "bc7".
    const Spelling kSpellings[] = {
        {"padded text", [](const std::string& v) { return " \t\r\n" + v + " \n "; }},
        {"padded CDATA", [](const std::string& v) { return "<![CDATA[ \t" + v + "\r\n ]]>"; }},
        {"CDATA amid white space", [](const std::string& v) { return "\n <![CDATA[" + v + "]]> \n"; }},
        {"CDATA between character references", [](const std::string& v) { return "&#32;<![CDATA[ " + v + " ]]>&#9;"; }},
        {"padding by character references", [](const std::string& v) { return "&#9;&#32;" + v + "&#10;&#13;"; }},
        {"a blank CDATA before the text", [](const std::string& v) { return "<![CDATA[ ]]>" + v + " "; }},
        {"split by a CDATA", [](const std::string& v) { return v.substr(0, 1) + "<![CDATA[" + v.substr(1) + " ]]>"; }},
        {"a comment after the text", [](const std::string& v) { return " " + v + " <!-- why --> &#32;"; }},
    };
    // A specular texture reads its source normal map format.
    const std::string kName = "s_specular.mxm";
    const std::string defaults = describeSettings(load(kName, "<metadata/>"));
    for (const Key& key : kKeys) {
        const std::string open = std::string("<metadata><") + key.name + ">";
        const std::string close = std::string("</") + key.name + "></metadata>";
        const std::string plain = describeSettings(load(kName, open + key.value + close));
        SCOPED_TRACE(plain);
        if (std::string(key.value) != "max") {
            EXPECT_NE(plain, defaults) << key.name;
        }
        for (const Spelling& spelling : kSpellings) {
            const std::string text = open + spelling.spell(key.value) + close;
            SCOPED_TRACE(spelling.name);
            // The whole description, log and flags included, must match the plain spelling, so any
            // leftover padding in the value or a new warning fails the test.
            EXPECT_EQ(describeSettings(load(kName, text)), plain) << text;
        }
    }
}

// A number that the command line would refuse refuses the file: read loosely,
// "12abc" would be 12 and "inf" 0, and the texture made with other settings
// than the file asks for.
TEST_F(MetadataFile, NumbersTheCommandLineRefusesRefuseTheFile)
{
    struct Case {
        const char* key;
        const char* value;
    };
    // These cover trailing junk, values below -1, fractions, hex, words, negative overflow, inf,
    // nan, hex floats, overflow past the float range, a bare exponent, a lone dot, an inner space,
    // and a bad part inside a list.
    const Case kCases[] = {
        {"numMipmaps", "12abc"},
        {"numMipmaps", "-3"},
        {"numMipmaps", "2.5"},
        {"numMipmaps", "0x10"},
        {"numMipmaps", "few"},
        {"numMipmaps", "-99999999999"},
        {"signedDistanceWidth", "inf"},
        {"signedDistanceWidth", "nan"},
        {"signedDistanceWidth", "0x1p200"},
        {"signedDistanceWidth", "12abc"},
        {"signedDistanceWidth", "wide"},
        {"signedDistanceWidth", "1e39"},
        {"signedDistanceWidth", "4e"},
        {"signedDistanceWidth", "."},
        {"downScaleFactor", "-INFINITY"},
        {"downScaleFactor", "0x2"},
        {"downScaleFactor", "2 3"},
        {"downScaleFactor", "-4e38"},
        {"mipmapAlphaBoostThresholds", "0.5;nan"},
        {"mipmapAlphaBoostThresholds", "0.5;1e40"},
        {"mipmapAlphaBoostThresholds", "0.5;0.3x"},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(std::string(item.key) + " " + item.value);
        const std::string path = base + "rock.mxm";
        ASSERT_TRUE(writeText(path, std::string("<metadata><srgb>true</srgb><") + item.key + ">" + item.value + "</" +
                                        item.key + "></metadata>"));
        // The reason wording differs for the whole-number key and the decimal keys.
        const std::string what = std::string(item.key) == "numMipmaps"
                                     ? "is neither max nor a whole number from -1 up"
                                     : "is not a decimal number within the float range";
        // A list names its part that is no number.
        const std::string value = item.value;
        // For a list the message quotes only the bad part after the last ';': "0.5;nan" shows
        // "nan". No value here contains a ';' anywhere else.
        const std::string shown = value.substr(value.rfind(';') == std::string::npos ? 0 : value.rfind(';') + 1);
        EXPECT_EQ(refused(path), "Error: Failed to load metadata file: " + path + " (its " + item.key + " \"" + shown +
                                     "\" " + what + ").\n");
    }
}

// A refused value is quoted on the error's one line, cut short: quoted whole,
// a long one outgrew the log's buffer and lost the line end, and a line break
// kept in a CDATA section split the line.
TEST_F(MetadataFile, RefusedValuesAreQuotedOnOneShortLine)
{
    struct Case {
        const char* key;
        std::string value;
        std::string quoted;
    };
    // The refused value is 20001 characters: it is quoted as its first 64 characters followed by
    // "...".
    const std::string digits(20000, '7');
    // The line break and tab in the CDATA show as spaces ("1 2 3"), and the CR LF pair before x
    // shows as a single space.
    const Case kCases[] = {
        {"numMipmaps", digits + "x", "\"" + digits.substr(0, 64) + "...\""},
        {"downScaleFactor", "<![CDATA[1\n2\t3]]>", "\"1 2 3\""},
        {"mipmapAlphaBoostThresholds", "0.5;<![CDATA[\r\nx]]>", "\" x\""},
    };
    for (const Case& item : kCases) {
        SCOPED_TRACE(item.key);
        const std::string path = base + "rock.mxm";
        ASSERT_TRUE(writeText(
            path, std::string("<metadata><") + item.key + ">" + item.value + "</" + item.key + "></metadata>"));
        const std::string what = std::string(item.key) == "numMipmaps"
                                     ? "is neither max nor a whole number from -1 up"
                                     : "is not a decimal number within the float range";
        EXPECT_EQ(refused(path), "Error: Failed to load metadata file: " + path + " (its " + item.key + " " +
                                     item.quoted + " " + what + ").\n");
    }
}

TEST_F(MetadataFile, DefaultSourcesPreferTheUncompressedDds)
{
    // With nothing on disk the default source is rock.png, named but not required to exist.
    Loaded alone = load("rock.mxm", "<metadata/>");
    ASSERT_TRUE(alone.loaded);
    EXPECT_EQ(alone.job.sourceFiles, std::vector<std::string>{base + "rock.png"});
    EXPECT_EQ(alone.job.targetFile, base + "rock.dds");

    touch("rock.png");
    touch("rock_uncompressed.dds");
    Loaded both = load("rock.mxm", "<metadata/>");
    ASSERT_TRUE(both.loaded);
    // When both defaults exist the uncompressed DDS is used and the PNG is passed over without a
    // warning.
    EXPECT_EQ(both.job.sourceFiles, std::vector<std::string>{base + "rock_uncompressed.dds"});
    EXPECT_EQ(both.log, "");
}

TEST_F(MetadataFile, ExplicitImagesReplaceTheDefaultSourcesWhichAreReported)
{
    touch("rock.png");
    touch("rock_uncompressed.dds");
    // "sub/../other.png" resolves under the metadata file's directory, the nameless <image/> and
    // the <note> are skipped, and the absolute path is kept as given.
    Loaded other = load("rock.mxm",
                        "<metadata><images><image name='sub/../other.png'/><image/><note name='x.png'/>"
                        "<image name='/abs/far.png'/></images></metadata>");
    ASSERT_TRUE(other.loaded);
    // Relative to the metadata file's directory; elements without a name skipped.
    EXPECT_EQ(other.job.sourceFiles, (std::vector<std::string>{base + "other.png", "/abs/far.png"}));
    const std::string warning = "Warning: The meta file " + base +
                                "rock.mxm has explicit source image references, but image " + base +
                                "%s is not "
                                "referenced and will not be converted.\n";
    auto warned = [&](const char* name) {
        std::string line = warning;
        line.replace(line.find("%s"), 2, name);
        return line;
    };
    // Each existing default left out gets its own warning, the uncompressed DDS first.
    EXPECT_EQ(other.log, warned("rock_uncompressed.dds") + warned("rock.png"));

    // Naming one of them, in any case, reports only the other.
    Loaded self = load("rock.mxm", "<metadata><images><image name='ROCK.PNG'/></images></metadata>");
    ASSERT_TRUE(self.loaded);
    EXPECT_EQ(self.job.sourceFiles, std::vector<std::string>{base + "ROCK.PNG"});
    EXPECT_EQ(self.log, warned("rock_uncompressed.dds"));

    // Sources given by the caller: the list is not read and nothing is reported.
    Loaded given = load("rock.mxm", "<metadata><images><image name='other.png'/></images></metadata>", kDds,
                        {"/given/a_diffuse.png"});
    ASSERT_TRUE(given.loaded);
    EXPECT_EQ(given.job.sourceFiles, std::vector<std::string>{"/given/a_diffuse.png"});
    EXPECT_TRUE(given.job.srgb);
    EXPECT_EQ(given.log, "");
}

// A list is read in one walk, however many other elements it holds. Read by
// index up to the count of all children, every index past the last image
// walked the whole list again: a million elements would take hours, where one
// walk takes a fraction of a second.
TEST_F(MetadataFile, ListsWithAMillionOtherElementsReadTheirImages)
{
    constexpr size_t kOthers = 1000000;
    struct Case {
        const char* list;
        bool imageLast;
    };
    // The image sits first in one list and last in the other, so both the early and the late
    // position are timed.
    const Case kCases[] = {{"images", false}, {"normalMapImages", true}};
    for (const Case& item : kCases) {
        SCOPED_TRACE(std::string(item.list) + (item.imageLast ? ", the image last" : ", the image first"));
        std::string others;
        others.reserve(kOthers * 4);
        for (size_t i = 0; i < kOthers; ++i)
            others += "<x/>";
        // The element name is capitalised to show that list entries also match in any case.
        const std::string image = "<Image name='one.png'/>";
        const std::string list = std::string("<") + item.list + ">" +
                                 (item.imageLast ? others + image : image + others) + "</" + item.list + ">";
        // A specular name makes the normalMapImages list count as well as images.
        const Loaded result = load("rock_specular.mxm", "<metadata>" + list + "</metadata>");
        ASSERT_TRUE(result.loaded) << result.log;
        EXPECT_EQ(result.log, "");
        if (std::string(item.list) == "images") {
            EXPECT_EQ(result.job.sourceFiles, std::vector<std::string>{base + "one.png"});
        } else {
            EXPECT_EQ(result.job.normalMapFiles, std::vector<std::string>{"one.png"});
        }
    }
}

TEST_F(MetadataFile, IgnoredFilesLeaveTheJobUntouched)
{
    // The ignore flag stops the load before any other key is applied: srgb stays false though the
    // file sets it.
    Loaded ignored = load("rock.mxm", "<metadata><IGNORE>True</IGNORE><srgb>true</srgb></metadata>");
    EXPECT_TRUE(ignored.loaded);
    EXPECT_TRUE(ignored.ignored);
    EXPECT_EQ(ignored.job.targetFile, "");
    EXPECT_TRUE(ignored.job.sourceFiles.empty());
    EXPECT_FALSE(ignored.job.srgb);

    Loaded kept = load("rock.mxm", "<metadata><ignore>false</ignore></metadata>");
    EXPECT_TRUE(kept.loaded);
    EXPECT_FALSE(kept.ignored);
    EXPECT_EQ(kept.job.targetFile, base + "rock.dds");
}

// Each file that is no metadata document says why, on the one error line that
// names it; a parse error has the XML layer's line with the details before it.
TEST_F(MetadataFile, FilesThatDoNotLoadSayWhyAndWriteNothing)
{
    // The explicit length keeps the embedded zero bytes, where the C-string constructor would stop
    // at the first one.
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe<\x01", 20);
    // 600 unclosed nested elements; they are refused with the same not-well-formed reason as the
    // other parse errors.
    std::string deep = "<metadata>";
    for (int i = 0; i < 600; ++i)
        deep += "<a>";
    struct FailureCase {
        const char* name;
        std::function<bool(const std::string&)> make;
        const char* reason;
        bool parseLine;  // the XML layer's own line comes first
    };
    const auto text = [](const std::string& content) {
        // Each case's maker sets up the path and reports whether it could.
        return [content](const std::string& path) { return writeText(path, content); };
    };
    const FailureCase kCases[] = {
        {"empty", text(""), "it is empty", false},
        {"white space", text(" \r\n\t"), "it is not well-formed XML", true},
        {"truncated", text("<metadata><srgb>true</srgb><format>bc3"), "it is not well-formed XML", true},
        {"mismatched", text("<metadata><srgb>true</metadata>"), "it is not well-formed XML", true},
        {"binary", text(binary), "it is not well-formed XML", true},
        {"plain text", text("plain text"), "it is not well-formed XML", true},
        {"nested too deep", text(deep), "it is not well-formed XML", true},
        {"another root", text("<settings><format>bc3</format></settings>"), "its root element is not metadata", false},
        {"no root", text("<?xml version='1.0'?><!-- only a comment -->"), "its root element is not metadata", false},
        {"directory", batch_testing::makeDirectory, "it is a directory", false},
        {"fifo", batch_testing::makeFifo, "it is not a regular file", false},
        {"missing", [](const std::string&) { return true; }, "it does not exist", false},
        {"dangling", [](const std::string& path) { return symlink((path + ".nowhere").c_str(), path.c_str()) == 0; },
         "it is a symbolic link that leads nowhere", false},
        {"looping", [](const std::string& path) { return symlink(path.c_str(), path.c_str()) == 0; },
         "it is a symbolic link that leads nowhere", false},
        {"no descriptor left",
         [](const std::string& path) {
             const bool written = writeText(path, "<metadata><format>bc3</format></metadata>");
             // Opening this path will fail with EMFILE, so the error text comes from that errno.
             osInjectOpenFailure(path, EMFILE);
             return written;
         },
         "it cannot be opened: Too many open files", false},
    };
    for (const FailureCase& item : kCases) {
        SCOPED_TRACE(item.name);
        const std::string path = base + item.name + ".mxm";
        // The "missing" maker writes nothing and returns true, so the path does not exist.
        ASSERT_TRUE(item.make(path));
        const std::string line = "Error: Failed to load metadata file: " + path + " (" + item.reason + ").\n";
        const std::string all = refused(path);
        // The injection is cleared right after the load, before any check can leave it in place
        // for later cases.
        osInjectOpenFailure(path, 0);
        // Cases without a parse error log exactly the one error line.
        if (!item.parseLine) {
            EXPECT_EQ(all, line);
            continue;
        }
        ASSERT_GT(all.size(), line.size());
        EXPECT_EQ(all.substr(all.size() - line.size()), line);
        // A parse error log starts with the XML layer's "Error: <path>. " line and holds exactly
        // two lines.
        EXPECT_EQ(all.rfind("Error: " + path + ". ", 0), 0u) << all;
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    }
}

}  // namespace
