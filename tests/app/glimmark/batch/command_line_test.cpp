/*
 * Checks parseCommandLine from the outside. Each test builds an argument list, runs the parser
 * with stderr captured, and compares the accepted flag, the exact error text and the fields of
 * ConversionOptions. The CommandLine fixture creates a temporary directory and makes it the
 * working directory, so relative arguments resolve to `base` plus the name. Files and directories
 * the parser looks at, such as a.png, folders and FIFOs, are created there before parsing. Most
 * tests are tables run in a loop under SCOPED_TRACE, so a failing row names its own arguments.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/job/texture_job.h"
#include "batch_test_util.h"
#include "support/test_support.h"

namespace {

using batch_testing::Arguments;
using batch_testing::realPath;
using batch_testing::WorkingDirectory;
using testing_support::TempDir;

// Outcome of one parse: whether parseCommandLine returned true, everything it wrote to stderr, and
// the options it filled in.
struct Parsed {
    bool accepted = false;
    std::string err;
    ConversionOptions options;
};

// Arguments owns the strings and the pointer array, so the ArgumentList handed to the parser stays
// valid for the whole call. The capture starts and ends inside this function, so captures never
// nest and err holds only this call's output.
Parsed parse(const std::vector<std::string>& values)
{
    Parsed parsed;
    Arguments arguments(values);
    // Nothing between CaptureStderr and GetCapturedStderr can return early, so the capture is
    // always closed, even when the parser refuses the arguments.
    testing::internal::CaptureStderr();
    parsed.accepted = parseCommandLine(arguments.list(), parsed.options);
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Every test parses inside a directory of its own, so relative paths are known.
class CommandLine : public ::testing::Test {
protected:
    // Members are built in declaration order: dir first, then cwd switches into it, then base
    // resolves it. They are destroyed in reverse, so the previous working directory is restored
    // before the TempDir goes away.
    CommandLine() : cwd(dir.path()), base(realPath(dir.path()) + "/") {}
    TempDir dir;
    WorkingDirectory cwd;
    std::string base;  // the working directory as the parser sees it
};

// One refused argument list and the single exact stderr text it must produce, trailing newline
// included.
struct ErrorCase {
    std::vector<std::string> arguments;
    const char* message;
};

// a.png and folder must exist because some checks look at the disk. With -inputs, -targetFile
// needs exactly one input that is an existing file, so "folder" and "missing.png" get the same
// message as two inputs.
TEST_F(CommandLine, EveryErrorHasItsOneMessage)
{
    ASSERT_TRUE(batch_testing::writePng(dir.file("a.png"), 4, 4, 3));
    ASSERT_TRUE(batch_testing::makeDirectory(dir.file("folder")));
    const ErrorCase kCases[] = {
        {{"-silent"}, "Error: No input files or directories specified.\n"},
        // -inputs followed directly by a flag: an empty list.
        {{"-inputs", "-recursive"}, "Error: No input files or directories specified.\n"},
        {{"-recursive", "-inputs"}, "Error: Missing arguments for the -inputs option\n"},
        {{"-inputs", "a.png", "-sourceFiles"}, "Error: Missing arguments for the -sourceFiles option\n"},
        {{"-inputs", "a.png", "-normalMapFiles"}, "Error: Missing arguments for the -normalMapFiles option\n"},
        {{"-inputs", "a.png", "-sourceFiles", "b.png"},
         "Error: The -inputs and -sourceFiles options are mutually exclusive.\n"},
        {{"-sourceFiles", "a.png"}, "Error: The -targetFile option is mandatory when -sourceFiles is present.\n"},
        // As the last argument -targetFile counts as absent.
        {{"-sourceFiles", "a.png", "-targetFile"},
         "Error: The -targetFile option is mandatory when -sourceFiles is present.\n"},
        {{"-inputs", "a.png", "a.png", "-targetFile", "t.dds"},
         "Error: The -targetFile option can only be used with a single -inputs value.\n"},
        {{"-inputs", "folder", "-targetFile", "t.dds"},
         "Error: The -targetFile option can only be used with a single -inputs value.\n"},
        {{"-inputs", "missing.png", "-targetFile", "t.dds"},
         "Error: The -targetFile option can only be used with a single -inputs value.\n"},
        {{"-sourceFiles", "a.png", "-targetFile", ""},
         "Error: Invalid argument for the -targetFile option specified.\n"},
        {{"-inputs", "a.png", "-arch", "DDS"}, "Error: No valid architecture specified.\n"},
        {{"-inputs", "a.png", "-arch", "-quality"}, "Error: No valid architecture specified.\n"},
        {{"-inputs", "a.png", "-quality"}, "Error: Missing argument for the -quality option\n"},
        // Names are compared with their case.
        {{"-inputs", "a.png", "-quality", "Low"}, "Error: Invalid argument for the -quality option specified.\n"},
        {{"-inputs", "a.png", "-textureType", "2D"},
         "Error: Invalid argument for the -textureType option specified.\n"},
        {{"-inputs", "a.png", "-idealOrigin", "topleft"},
         "Error: Invalid argument for the -idealOrigin option specified.\n"},
        {{"-inputs", "a.png", "-colorSpace", "sRGB"},
         "Error: Invalid argument for the -colorSpace option specified.\n"},
        {{"-inputs", "a.png", "-format", "bc2"}, "Error: Invalid argument for the -format option specified.\n"},
        {{"-inputs", "a.png", "-roughnessChannel", "x"},
         "Error: Invalid argument for the -roughnessChannel option specified.\n"},
        {{"-inputs", "a.png", "-normalMapFiles", "n.png"},
         "Error: -normalMapFile[s] option specified but -roughnessChannel set to none or left unspecified.\n"},
        {{"-inputs", "a.png", "-normalMapFiles", "n.png", "-roughnessChannel", "none"},
         "Error: -normalMapFile[s] option specified but -roughnessChannel set to none or left unspecified.\n"},
        {{"-inputs", "a.png", "-roughnessChannel", "r"},
         "Error: -roughnessChannel set to [r/g/b/a] but -normalMapFile[s] option not specified.\n"},
        {{"-inputs", "a.png", "-mipmapAlphaBoost", "yes"},
         "Error: Invalid argument for the -mipmapAlphaBoost option specified.\n"},
        {{"-inputs", "a.png", "-hasExistingMipmaps"}, "Error: Missing argument for the -hasExistingMipmaps option\n"},
        {{"-inputs", "a.png", "-numMipmaps"}, "Error: Missing argument for the -numMipmaps option\n"},
        // -1 is "max"; anything lower means nothing.
        {{"-inputs", "a.png", "-numMipmaps", "-2"}, "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", "-99999999999"},
         "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-signedDistanceWidth", "nan"},
         "Error: Invalid argument for the -signedDistanceWidth option specified.\n"},
        {{"-inputs", "a.png", "-downScaleFactor", "inf"},
         "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        {{"-inputs", "a.png", "-downScaleFactor", "-INFINITY"},
         "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        // Beyond the float range: saturated, it would read as "not given".
        {{"-inputs", "a.png", "-downScaleFactor", "1e39"},
         "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        {{"-inputs", "a.png", "-signedDistanceWidth", "-1e39"},
         "Error: Invalid argument for the -signedDistanceWidth option specified.\n"},
        {{"-inputs", "a.png", "-signedDistanceWidth", "0x1p200"},
         "Error: Invalid argument for the -signedDistanceWidth option specified.\n"},
        // A number is the whole argument, in decimal.
        {{"-inputs", "a.png", "-signedDistanceWidth", "12abc"},
         "Error: Invalid argument for the -signedDistanceWidth option specified.\n"},
        {{"-inputs", "a.png", "-downScaleFactor", "0x2"},
         "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        {{"-inputs", "a.png", "-downScaleFactor", "two"},
         "Error: Invalid argument for the -downScaleFactor option specified.\n"},
        {{"-inputs", "a.png", "-signedDistanceWidth", "wide"},
         "Error: Invalid argument for the -signedDistanceWidth option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", "12abc"},
         "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", " +7levels"},
         "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", "many"},
         "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", "2.5"}, "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-numMipmaps", "Max"}, "Error: Invalid argument for the -numMipmaps option specified.\n"},
        {{"-inputs", "a.png", "-normalizeImage", "1"},
         "Error: Invalid argument for the -normalizeImage option specified.\n"},
        {{"-inputs", "a.png", "-normalizeMipmaps"}, "Error: Missing argument for the -normalizeMipmaps option\n"},
        {{"-inputs", "a.png", "-normalMapFormat", "xyz"},
         "Error: Invalid argument for the -normalMapFormat option specified.\n"},
        {{"-inputs", "a.png", "-sourceNormalMapFormat", "RG"},
         "Error: Invalid argument for the -sourceNormalMapFormat option specified.\n"},
        // The first error in the parser's order wins.
        {{"-quality", "bad", "-arch", "bad"}, "Error: No input files or directories specified.\n"},
        {{"-inputs", "a.png", "-quality", "bad", "-arch", "bad"}, "Error: No valid architecture specified.\n"},
    };
    // Each argument is quoted in the trace, so an empty argument such as the "" target shows up as
    // ''.
    for (const ErrorCase& item : kCases) {
        std::string trace;
        for (const std::string& argument : item.arguments)
            trace += "'" + argument + "' ";
        SCOPED_TRACE(trace);
        Parsed parsed = parse(item.arguments);
        // Each case must be refused and print exactly its one message. A second message, or a
        // missing newline, makes the comparison fail.
        EXPECT_FALSE(parsed.accepted);
        EXPECT_EQ(parsed.err, item.message);
    }
}

// Parses the same options twice, once in one order and once with the pairs reversed, and expects
// identical results from both. The forward list also carries an unknown option and a second
// -quality. Both are accepted with nothing printed, and the first -quality keeps its value.
TEST_F(CommandLine, OptionsAreFoundAnywhereAndInAnyOrder)
{
    ASSERT_TRUE(batch_testing::writePng(dir.file("a.png"), 4, 4, 3));
    // "sub/../b" is expected back as base + "b", so inputs are made absolute and normalized.
    // "-recursive" ends the -inputs list, so "c.png" after it is a stray argument and is not an
    // input.
    const std::vector<std::string> forward = {"-inputs",
                                              "a.png",
                                              "sub/../b",
                                              "-recursive",
                                              "c.png",
                                              "-arch",
                                              "astc",
                                              "-format",
                                              "bc7",
                                              "-quality",
                                              "low",
                                              "-textureType",
                                              "cube",
                                              "-idealOrigin",
                                              "bottomLeft",
                                              "-colorSpace",
                                              "linear",
                                              "-roughnessChannel",
                                              "g",
                                              "-normalMapFiles",
                                              "/abs/n.png",
                                              "n2.png",
                                              "-mipmapAlphaBoost",
                                              "true",
                                              "-hasExistingMipmaps",
                                              "true",
                                              "-numMipmaps",
                                              "0",
                                              "-signedDistanceWidth",
                                              "2.5",
                                              "-downScaleFactor",
                                              "4",
                                              "-normalizeImage",
                                              "false",
                                              "-normalizeMipmaps",
                                              "true",
                                              "-normalMapFormat",
                                              "rg",
                                              "-sourceNormalMapFormat",
                                              "rgb",
                                              "-silent",
                                              "-abortOnError",
                                              "-disableCacheServer",
                                              "-singleThreaded",
                                              "-skipFirstMipmap",
                                              "-storeWithIdealOrigin",
                                              "-ignoreTimestamp",
                                              "-ignoreHash",
                                              "-overwriteNonGenerated",
                                              "-printNonGenerated",
                                              "-showDialogs",
                                              "-unknownOption",
                                              "-quality",
                                              "standard"};
    // Pairs kept together, in reverse order.
    const std::vector<std::string> backward = {"-showDialogs",
                                               "-printNonGenerated",
                                               "-overwriteNonGenerated",
                                               "-ignoreHash",
                                               "-ignoreTimestamp",
                                               "-storeWithIdealOrigin",
                                               "-skipFirstMipmap",
                                               "-singleThreaded",
                                               "-disableCacheServer",
                                               "-abortOnError",
                                               "-silent",
                                               "-sourceNormalMapFormat",
                                               "rgb",
                                               "-normalMapFormat",
                                               "rg",
                                               "-normalizeMipmaps",
                                               "true",
                                               "-normalizeImage",
                                               "false",
                                               "-downScaleFactor",
                                               "4",
                                               "-signedDistanceWidth",
                                               "2.5",
                                               "-numMipmaps",
                                               "0",
                                               "-hasExistingMipmaps",
                                               "true",
                                               "-mipmapAlphaBoost",
                                               "true",
                                               "-normalMapFiles",
                                               "/abs/n.png",
                                               "n2.png",
                                               "-roughnessChannel",
                                               "g",
                                               "-colorSpace",
                                               "linear",
                                               "-idealOrigin",
                                               "bottomLeft",
                                               "-textureType",
                                               "cube",
                                               "-quality",
                                               "low",
                                               "-format",
                                               "bc7",
                                               "-arch",
                                               "astc",
                                               "-recursive",
                                               "-inputs",
                                               "a.png",
                                               "sub/../b"};
    // Loops over pointers, so the two long vectors are not copied on each pass.
    for (const auto* values : {&forward, &backward}) {
        Parsed parsed = parse(*values);
        ASSERT_TRUE(parsed.accepted) << parsed.err;
        EXPECT_EQ(parsed.err, "");
        const ConversionOptions& o = parsed.options;
        // Each of the twelve plain flags given above must be set by its flag alone, without an
        // argument.
        for (bool flag : {o.silent, o.recursive, o.abortOnError, o.disableCacheServer, o.singleThreaded,
                          o.skipFirstMipmap, o.storeWithIdealOrigin, o.ignoreTimestamp, o.ignoreHash,
                          o.overwriteNonGenerated, o.printNonGenerated, o.showDialogs})
            EXPECT_TRUE(flag);
        // The list ends at the first argument that begins with "-".
        EXPECT_EQ(o.inputs, (std::vector<std::string>{base + "a.png", base + "b"}));
        // An absolute path is kept as written; a relative one gets the working directory in front.
        EXPECT_EQ(o.normalMapFiles, (std::vector<std::string>{"/abs/n.png", base + "n2.png"}));
        ASSERT_NE(o.architecture, nullptr);
        EXPECT_EQ(o.architecture->id, kArchitectureAstc);
        EXPECT_EQ(o.format, kTargetFormatBc7);
        EXPECT_EQ(o.quality, TextureQuality::LOW);  // the first occurrence with an argument decides
        EXPECT_EQ(o.textureType, TextureType::CUBE);
        EXPECT_EQ(o.idealOrigin, IdealOrigin::BOTTOM_LEFT);
        // The integer options read as tri-states: 0 when absent (see the next test), 1 for "true",
        // 2 for "false". "linear" is expected as 2 for colorSpace.
        EXPECT_EQ(o.colorSpace, 2);
        EXPECT_EQ(o.roughnessChannel, RoughnessChannel::G);
        EXPECT_EQ(o.mipmapAlphaBoost, 1);
        EXPECT_EQ(o.hasExistingMipmaps, ExistingMipmaps::YES);
        EXPECT_TRUE(o.numMipmapsGiven);
        EXPECT_EQ(o.numMipmaps, 0);
        EXPECT_EQ(o.signedDistanceWidth, 2.5f);
        EXPECT_EQ(o.downScaleFactor, 4.0f);
        EXPECT_EQ(o.normalizeImage, 2);
        EXPECT_EQ(o.normalizeMipmaps, 1);
        EXPECT_EQ(o.normalMapFormat, NormalMapFormat::RG);
        EXPECT_EQ(o.sourceNormalMapFormat, NormalMapFormat::RGB);
    }
}

TEST_F(CommandLine, AbsentOptionsKeepTheirNotGivenValues)
{
    // Unlike -quality, which as the last argument is refused, a trailing -arch falls back to dds
    // and prints nothing.
    Parsed parsed = parse({"-inputs", "x", "-arch"});  // -arch as the last argument: dds, no message
    ASSERT_TRUE(parsed.accepted) << parsed.err;
    EXPECT_EQ(parsed.err, "");
    const ConversionOptions& o = parsed.options;
    ASSERT_NE(o.architecture, nullptr);
    EXPECT_EQ(o.architecture->id, kArchitectureDds);
    EXPECT_FALSE(o.recursive || o.silent || o.printNonGenerated || o.showDialogs);
    // Every integer option that was not given stays at 0, including format.
    for (int32_t value : {o.mipmapAlphaBoost, o.normalizeImage, o.normalizeMipmaps, o.colorSpace, o.format})
        EXPECT_EQ(value, 0);
    EXPECT_EQ(o.normalMapFormat, NormalMapFormat::UNSET);
    EXPECT_EQ(o.sourceNormalMapFormat, NormalMapFormat::UNSET);
    EXPECT_EQ(o.quality, TextureQuality::UNSET);
    EXPECT_EQ(o.textureType, TextureType::AUTOMATIC);
    EXPECT_EQ(o.hasExistingMipmaps, ExistingMipmaps::UNSET);
    EXPECT_EQ(o.idealOrigin, IdealOrigin::UNSET);
    EXPECT_EQ(o.roughnessChannel, RoughnessChannel::AUTOMATIC);
    EXPECT_FALSE(o.numMipmapsGiven);
    EXPECT_EQ(o.numMipmaps, -1);
    // FLT_MAX marks a float option that was not given, which is why a value that would saturate to
    // it is refused.
    EXPECT_EQ(o.signedDistanceWidth, FLT_MAX);
    EXPECT_EQ(o.downScaleFactor, FLT_MAX);
    EXPECT_EQ(o.targetFile, "");
    EXPECT_TRUE(o.sourceFiles.empty() && o.normalMapFiles.empty() && o.skipMipsExcludePaths.empty());
}

// Checks the number parsing: ranges, clamping, signs and what a trailing option without a value
// yields.
TEST_F(CommandLine, NumbersAndTheirDefaults)
{
    struct NumberCase {
        std::vector<std::string> extra;
        bool mipsGiven;
        int32_t mips;
        float distance;
        float downscale;
    };
    // "max" and "-1" both store -1 but set numMipmapsGiven, which an absent option leaves false. "
    // +7 " may carry spaces and a plus sign. 99999999999 clamps to INT32_MAX, while its negative
    // is refused. "-.25E1" traces to -0.25 × 10 = -2.5, so a leading point, an exponent and a
    // negative width are all accepted. A trailing -downScaleFactor gives 1.0 and a trailing
    // -signedDistanceWidth gives 0.0, not FLT_MAX.
    const NumberCase kCases[] = {
        {{"-numMipmaps", "max"}, true, -1, FLT_MAX, FLT_MAX},
        {{"-numMipmaps", "-1"}, true, -1, FLT_MAX, FLT_MAX},
        {{"-numMipmaps", " +7 "}, true, 7, FLT_MAX, FLT_MAX},
        {{"-numMipmaps", "99999999999"}, true, INT32_MAX, FLT_MAX, FLT_MAX},
        // As the last argument the float options take their defaults.
        {{"-downScaleFactor"}, false, -1, FLT_MAX, 1.0f},
        {{"-signedDistanceWidth"}, false, -1, 0.0f, FLT_MAX},
        {{"-signedDistanceWidth", "-.25E1"}, false, -1, -2.5f, FLT_MAX},
        {{"-downScaleFactor", "0.5"}, false, -1, FLT_MAX, 0.5f},
    };
    for (const NumberCase& item : kCases) {
        // "x" need not exist: without -targetFile the inputs are not checked on disk.
        std::vector<std::string> values = {"-inputs", "x"};
        values.insert(values.end(), item.extra.begin(), item.extra.end());
        // Traces the value when the case has one, else the option name of the one-element cases.
        SCOPED_TRACE(item.extra.size() > 1 ? item.extra[1] : item.extra[0]);
        Parsed parsed = parse(values);
        ASSERT_TRUE(parsed.accepted) << parsed.err;
        EXPECT_EQ(parsed.options.numMipmapsGiven, item.mipsGiven);
        EXPECT_EQ(parsed.options.numMipmaps, item.mips);
        EXPECT_EQ(parsed.options.signedDistanceWidth, item.distance);
        EXPECT_EQ(parsed.options.downScaleFactor, item.downscale);
    }
}

// The target's extension is replaced by, or extended with, the architecture's: ".dds" for dds and
// ".ast" for astc.
TEST_F(CommandLine, TargetFileTakesTheArchitecturesExtension)
{
    ASSERT_TRUE(batch_testing::writePng(dir.file("a.png"), 4, 4, 3));
    struct TargetCase {
        const char* target;
        const char* arch;
        std::string expected;
    };
    // Expected results by case. out.png and out.ast lose their extension, and a bare name gets
    // one. out.DDS is kept because its extension matches ignoring case. The dot in "my.v2" belongs
    // to a directory, not to the name. In "rock.png.dds" only the last extension counts. ".hidden"
    // is taken as a name, so ".dds" is appended. "." and ".." segments are removed from absolute
    // paths.
    const TargetCase kCases[] = {
        {"out.png", "dds", base + "out.dds"},
        {"out.png", "astc", base + "out.ast"},
        {"out.ast", "dds", base + "out.dds"},
        {"out", "dds", base + "out.dds"},
        {"out.DDS", "dds", base + "out.DDS"},  // already the architecture's, in another case
        {"my.v2/out", "astc", base + "my.v2/out.ast"},
        {"rock.png.dds", "dds", base + "rock.png.dds"},
        {"dir/.hidden", "dds", base + "dir/.hidden.dds"},
        {"/abs/./x/../t.tga", "dds", "/abs/t.dds"},
    };
    for (const TargetCase& item : kCases) {
        SCOPED_TRACE(std::string(item.target) + " " + item.arch);
        // -inputs and -sourceFiles must yield the same target for the same arguments.
        for (const char* input : {"-inputs", "-sourceFiles"}) {
            Parsed parsed = parse({input, "a.png", "-targetFile", item.target, "-arch", item.arch});
            ASSERT_TRUE(parsed.accepted) << parsed.err;
            EXPECT_EQ(parsed.options.targetFile, item.expected);
        }
    }
    // With -inputs a -targetFile as the last argument is ignored.
    Parsed parsed = parse({"-inputs", "a.png", "b.png", "-targetFile"});
    // b.png does not exist, yet nothing is refused, because the single-input check applies only
    // when a target is given.
    ASSERT_TRUE(parsed.accepted) << parsed.err;
    EXPECT_EQ(parsed.options.targetFile, "");
}

TEST_F(CommandLine, SkipMipsListFilesAreReadInOrder)
{
    // The list mixes a comment line, CRLF endings, leading spaces, a blank line and backslashes.
    // Only the two paths are expected back, trimmed and with "/" separators.
    ASSERT_TRUE(
        batch_testing::writeText(dir.file("one.txt"), "# comment\r\n  textures/ui/\r\n\r\nTextures\\Hud\\x.dds\n"));
    ASSERT_TRUE(batch_testing::writeText(dir.file("three.txt"), "more/\n"));
    // Names are split at ";" and the spaces around each name are trimmed. Entries keep file order:
    // both of one.txt's, then three.txt's.
    Parsed parsed = parse({"-inputs", "x", "-skipMipsExcludePaths", " one.txt ; three.txt"});
    ASSERT_TRUE(parsed.accepted) << parsed.err;
    EXPECT_EQ(parsed.err, "");
    // Lists written on Windows have their "\" turned into "/".
    EXPECT_EQ(parsed.options.skipMipsExcludePaths,
              (std::vector<std::string>{"textures/ui/", "Textures/Hud/x.dds", "more/"}));

    // Empty parts name no file.
    for (const char* lists : {"one.txt;three.txt;", ";one.txt;;three.txt; ;"}) {
        SCOPED_TRACE(lists);
        parsed = parse({"-inputs", "x", "-skipMipsExcludePaths", lists});
        ASSERT_TRUE(parsed.accepted) << parsed.err;
        EXPECT_EQ(parsed.err, "");
        // one.txt gives two entries and three.txt one, so 3 however many empty or blank parts
        // surround them.
        EXPECT_EQ(parsed.options.skipMipsExcludePaths.size(), 3u);
    }
}

// The lists protect textures from losing their top level: one that cannot be
// read refuses the command line.
TEST_F(CommandLine, ASkipMipsListThatCannotBeReadRefusesTheCommandLine)
{
    // one.txt is readable and listed first, so the message must be about the second name. The name
    // is quoted as given, not made absolute.
    ASSERT_TRUE(batch_testing::writeText(dir.file("one.txt"), "ui/\n"));
    ASSERT_TRUE(batch_testing::makeDirectory(dir.file("folder.txt")));
    ASSERT_TRUE(batch_testing::makeFifo(dir.file("fifo.txt")));
    // A missing file, a directory and a FIFO are each refused with the same message.
    for (const char* unreadable : {"missing.txt", "folder.txt", "fifo.txt"}) {
        SCOPED_TRACE(unreadable);
        Parsed parsed = parse({"-inputs", "x", "-skipMipsExcludePaths", std::string("one.txt;") + unreadable});
        EXPECT_FALSE(parsed.accepted);
        EXPECT_EQ(parsed.err, std::string("Error: Can't open file '") + unreadable + "'.\n");
    }
}

// A target names a file: a directory would get a hidden file named only the
// extension, a device a file beside it. What counts is the final path, with
// the architecture's extension: a folder or pipe "rock" does not stop "rock.dds".
TEST_F(CommandLine, TargetFileThatNamesNoFileIsRefused)
{
    // The setup covers two directories (folder, taken.dds) and two FIFOs (pipe, fifo.dds). The
    // rows below test each of them both as given and as it becomes once the extension is added.
    ASSERT_TRUE(batch_testing::writePng(dir.file("a.png"), 4, 4, 3));
    ASSERT_TRUE(batch_testing::makeDirectory(dir.file("folder")));
    ASSERT_TRUE(batch_testing::makeDirectory(dir.file("taken.dds")));
    ASSERT_TRUE(batch_testing::makeFifo(dir.file("pipe")));
    ASSERT_TRUE(batch_testing::makeFifo(dir.file("fifo.dds")));
    const std::string folder = "Error: The -targetFile option names a directory, not a file: ";
    const std::string device = "Error: The -targetFile option names a device or pipe, not a file: ";
    // The working directory without its trailing "/", as the messages print it once "." or ".." is
    // resolved.
    const std::string root = base.substr(0, base.size() - 1);
    struct TargetCase {
        const char* target;
        std::string message;  // empty: accepted with the target below
        std::string accepted;
    };
    // A trailing "/" is refused whether or not the directory exists ("new/"). "." and "folder/.."
    // resolve to the working directory itself. "taken.png" and "taken" both become taken.dds, a
    // directory, and "fifo" becomes the FIFO fifo.dds. "/dev/null", "folder" and "pipe" are
    // accepted, because only their ".dds" paths count. Messages carry the final absolute path, and
    // "/" stays "/".
    const TargetCase kCases[] = {
        {"/", folder + "/\n", ""},
        {"folder/", folder + base + "folder\n", ""},
        {"new/", folder + base + "new\n", ""},
        {".", folder + root + "\n", ""},
        {"folder/..", folder + root + "\n", ""},
        {"taken.png", folder + base + "taken.dds\n", ""},
        {"taken", folder + base + "taken.dds\n", ""},
        {"fifo", device + base + "fifo.dds\n", ""},
        {"/dev/null", "", "/dev/null.dds"},
        {"folder", "", base + "folder.dds"},
        {"pipe", "", base + "pipe.dds"},
        {"folder/x", "", base + "folder/x.dds"},
    };
    for (const TargetCase& item : kCases) {
        SCOPED_TRACE(item.target);
        for (const char* input : {"-inputs", "-sourceFiles"}) {
            Parsed parsed = parse({input, "a.png", "-targetFile", item.target});
            // Accepted exactly when no message is expected; the stored target is compared only
            // then.
            EXPECT_EQ(parsed.accepted, item.message.empty());
            EXPECT_EQ(parsed.err, item.message);
            if (item.message.empty()) {
                EXPECT_EQ(parsed.options.targetFile, item.accepted);
            }
        }
    }
}

}  // namespace
