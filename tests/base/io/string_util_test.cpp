/*
 * Tests the string helpers declared in base/io/string_util.h: trimming, splitting, two float
 * readers of different strictness, a saturating integer reader, base64 URL-safe conversion,
 * command-line float lookup, ASCII-only case folding and path suffix matching. Most tests loop
 * over a table of rows and stream the input into the failure message, so a failing row names
 * itself. The parse tests preset the output to a sentinel (-99, -7 or 77) so they can tell whether
 * the function wrote it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/io/string_util.h"

namespace {

TEST(Trim, RemovesOnlyTheFourWhitespaceCharacters)
{
    // Only space, tab, CR and LF are stripped, from both ends; the loop quotes the input so
    // leading and trailing blanks show in a failure.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},           {" \t\r\n", ""}, {"  a b  ", "a b"}, {"\tvalue\r\n", "value"},
        {"\va\f", "\va\f"},  // vertical tab and form feed are not trimmed
        {"x", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trim(c.text), c.expected) << '"' << c.text << '"';
    // The cast selects the const char* overload, which takes a null pointer and returns an empty
    // string.
    EXPECT_EQ(trim(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(trim(std::string(" s ")), "s");
}

TEST(Split, CutsAtEverySeparatorAndKeepsEmptyParts)
{
    // With skipLeading, a match that starts within the first separator-length characters is not
    // cut: "::::a" with "::" skips the match at 0 and cuts at 2, giving "::" and "a". trimParts
    // trims each part after cutting. Empty text gives one empty part, and an empty separator
    // returns the text whole.
    struct Case {
        const char* text;
        const char* separator;
        bool trimParts;
        bool skipLeading;
        std::vector<std::string> expected;
    } cases[] = {
        {"", ";", false, false, {""}},
        {" only ", ";", true, false, {"only"}},
        {" only ", ";", false, false, {" only "}},
        {"a;;b", ";", false, false, {"a", "", "b"}},
        {"a;b;", ";", false, false, {"a", "b", ""}},
        {";a;b", ";", false, false, {"", "a", "b"}},
        {";a;b", ";", true, true, {";a", "b"}},
        {";", ";", false, true, {";"}},
        {" a ; b ", ";", true, true, {"a", "b"}},
        {"a::b:::c", "::", false, false, {"a", "b", ":c"}},  // no overlapping matches
        {"::a", "::", false, true, {"::a"}},
        {":::a", "::", false, true, {":::a"}},  // matches beginning inside the first L characters
        {"::::a", "::", false, true, {"::", "a"}},
        {"a/b//c", "/", false, false, {"a", "b", "", "c"}},
        {"abc", "", false, false, {"abc"}},
    };
    for (const Case& c : cases) {
        // Parts is preset with "kept", and the expected list is built the same way, to show that
        // split appends to the vector rather than clearing it.
        std::vector<std::string> parts{"kept"};
        split(c.text, c.separator, parts, c.trimParts, c.skipLeading);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(parts, expected) << '"' << c.text << "\" at \"" << c.separator << '"';
    }
}

TEST(ParseFloat, ReadsTheCompactNumberForm)
{
    // Consumed is the returned pointer minus the start of the text. For "  42 rest" that is 4: two
    // spaces and two digits, stopping at the space. For "2.5E3" it is 3, stopping at the
    // upper-case E. "1e" consumes the e and still gives 1.
    struct Case {
        const char* text;
        float expected;
        size_t consumed;
    } cases[] = {
        {"0", 0.0f, 1},          {"1.5", 1.5f, 3},  {"-1.5e2", -150.0f, 6}, {"2.5E3", 2.5f, 3},  // upper-case E is not
                                                                                                 // an exponent
        {"  42 rest", 42.0f, 4}, {"+3", 0.0f, 0},                                                // no "+" sign
        {"1e+2", 100.0f, 4},     {"1e", 1.0f, 2},   {".25", 0.25f, 3},      {"7.", 7.0f, 2},    {"12e8", 1.2e9f, 4},
        {"3e16", 3e16f, 4},      {"0.5x", 0.5f, 3},
    };
    for (const Case& c : cases) {
        // The -99 preset shows the value is always written, even when nothing is consumed ("+3"
        // yields 0).
        float value = -99.0f;
        const char* end = parseFloat(c.text, value);
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
    }
}

TEST(ParseFloat, NegativeExponentDividesByGroupsOfEightThenByTens)
{
    float value = 0.0f;
    parseFloat("1e-10", value);
    // Float rounding depends on the order of divisions, and EXPECT_EQ demands exact bits. So the
    // expected value is built as 1 divided by 1e8, then by 10 twice, for an exponent of -10.
    EXPECT_EQ(value, 1.0f / (1e8f * 10.0f * 10.0f));
}

TEST(ParseFloat, TextWithoutDigitsGivesZeroAfterSpacesAndSign)
{
    float value = 5.0f;
    const char* text = "  abc";
    // Leading spaces are consumed even when no digit follows: the returned pointer is just past
    // them, and the value is zero.
    EXPECT_EQ(parseFloat(text, value), text + 2);
    EXPECT_EQ(value, 0.0f);

    const char* negative = " -x";
    // The minus sign is consumed as well, so the zero is negative. EXPECT_EQ treats -0.0f as equal
    // to 0.0f, which is why the sign bit is checked separately.
    EXPECT_EQ(parseFloat(negative, value), negative + 2);
    EXPECT_EQ(value, 0.0f);
    EXPECT_TRUE(std::signbit(value));

    const char* empty = "";
    EXPECT_EQ(parseFloat(empty, value), empty);
    EXPECT_EQ(value, 0.0f);
}

TEST(ParseFloat, ExponentsBeyondTheFloatRangeStayFinite)
{
    // Exponents far outside the float range, including ones with more digits than any integer type
    // holds, clamp to plus or minus FLT_MAX or drop to zero, never to infinity or NaN. The whole
    // text is still consumed, so end points at the terminator.
    struct Case {
        const char* text;
        float expected;
    } cases[] = {
        {"0e50", 0.0f},
        {"0.0e9999999999999", 0.0f},
        {"1e50", FLT_MAX},
        {"-1e50", -FLT_MAX},
        {"4e38", FLT_MAX},  // the scale fits, the product does not
        {"1e-50", 0.0f},
        {"5e-99999999999999999999", 0.0f},
        {"1e99999999999999999999", FLT_MAX},
    };
    for (const Case& c : cases) {
        float value = -1.0f;
        const char* end = parseFloat(c.text, value);
        EXPECT_TRUE(std::isfinite(value)) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(*end, '\0') << c.text;
    }
    float value = 0.0f;
    // 3e38 lies inside the range and must come out close to its true value rather than clamped,
    // within a relative error of 1e-6.
    parseFloat("3e38", value);
    EXPECT_NEAR(value / 3e38f, 1.0f, 1e-6f);
}

// Only a whole decimal number is a number: strtod alone would take hex, "inf"
// and "nan", and stop quietly at the first character it cannot read.
TEST(ParseDecimalFloat, TakesOnlyAWholeDecimalNumberWithinTheFloatRange)
{
    // Unlike parseFloat, this reader accepts a "+" sign and an upper-case E. It accepts
    // surrounding whitespace, and an underflow such as 1e-50 becomes 0. It refuses anything else
    // left over, and any value above the float range such as 1e39, -4e38 or 3.4028235e38.
    struct Case {
        const char* text;
        bool accepted;
        float expected;
    } cases[] = {
        {"2.5", true, 2.5f},       {" -0.25\t", true, -0.25f},
        {"+4", true, 4.0f},        {".5", true, 0.5f},
        {"5.", true, 5.0f},        {"1E3", true, 1000.0f},
        {"2e-1", true, 0.2f},      {"1e-50", true, 0.0f},
        {"3.4e38", true, 3.4e38f}, {"", false, 0},
        {" ", false, 0},           {".", false, 0},
        {"-", false, 0},           {"e5", false, 0},
        {"4e", false, 0},          {"4e+", false, 0},
        {"12abc", false, 0},       {"1 2", false, 0},
        {"0x1p2", false, 0},       {"0x1p200", false, 0},
        {"inf", false, 0},         {"-INFINITY", false, 0},
        {"nan", false, 0},         {"1e39", false, 0},
        {"-4e38", false, 0},       {"3.4028235e38", false, 0},
        {"1,5", false, 0},         {"--1", false, 0},
    };
    for (const Case& c : cases) {
        float value = -7.0f;
        EXPECT_EQ(parseDecimalFloat(c.text, value), c.accepted) << c.text;
        // On refusal the output keeps its -7 preset, so a rejected parse never writes a partial
        // value.
        EXPECT_EQ(value, c.accepted ? c.expected : -7.0f) << c.text;
    }
}

TEST(ParseDecimalInteger, TakesOnlyAWholeDecimalIntegerSaturatingAt32Bits)
{
    // Overflow saturates instead of being refused: 99999999999 gives INT32_MAX. Anything beyond an
    // optional sign and digits, such as a point, hex prefix or exponent, is refused and leaves the
    // preset 77.
    struct Case {
        const char* text;
        bool accepted;
        int32_t expected;
    } cases[] = {
        {"12", true, 12},
        {" -3 ", true, -3},
        {"+0", true, 0},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
        {"-2147483648", true, INT32_MIN},
        {"", false, 0},
        {"-", false, 0},
        {"12abc", false, 0},
        {"2.5", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"many", false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = 77;
        EXPECT_EQ(parseDecimalInteger(c.text, value), c.accepted) << c.text;
        EXPECT_EQ(value, c.accepted ? c.expected : 77) << c.text;
    }
}

TEST(MakeBase64UrlSafe, DropsFillAndReplacesTheTwoCharacters)
{
    // '+' becomes '-', '/' becomes '_', and trailing '=' padding is removed, so text of only '='
    // becomes empty.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ab+/cd==", "ab-_cd"},       {"a=b=", "a=b"},  // only trailing fill goes
        {"1_0123abcd", "1_0123abcd"}, {"===", ""},     {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        makeBase64UrlSafe(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(GetFloatArgument, TakesTheValueAfterTheFirstOccurrence)
{
    // The array mimics argv with the program name first. The flag appears twice, and the expected
    // 0.5 rather than 2 shows the first occurrence wins.
    const char* args[] = {"prog", "-downScaleFactor", "0.5", "-x", "-downScaleFactor", "2", "-last"};
    const int count = int(sizeof(args) / sizeof(args[0]));
    EXPECT_EQ(getFloatArgument(count, args, "-downScaleFactor", 1.0f), 0.5f);
    // The value after "-x" is the next flag itself, which parses to 0 instead of falling back to
    // the default.
    EXPECT_EQ(getFloatArgument(count, args, "-x", 7.0f), 0.0f);                // non-numeric text reads as 0
    EXPECT_EQ(getFloatArgument(count, args, "-last", 7.0f), 7.0f);             // last argument: no value
    EXPECT_EQ(getFloatArgument(count, args, "-DownScaleFactor", 3.0f), 3.0f);  // exact case
    EXPECT_EQ(getFloatArgument(count, args, "-missing", 3.0f), 3.0f);

    const char* large[] = {"prog", "-w", "1e300", "-v", "2.5e3"};
    // 1e300 is above the float range and saturates to FLT_MAX rather than infinity.
    EXPECT_EQ(getFloatArgument(5, large, "-w", 0.0f), FLT_MAX);
    EXPECT_EQ(getFloatArgument(5, large, "-v", 0.0f), 2500.0f);
}

TEST(GetFloatArgument, IgnoresTheUsersNumericLocale)
{
    const char* previous = setlocale(LC_NUMERIC, nullptr);
    // The name is copied into a std::string because later setlocale calls may overwrite the buffer
    // the returned pointer refers to.
    const std::string saved = previous ? previous : "C";
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"};
    for (const char* name : locales) {
        // Locales not installed are skipped, so on a system with none of them the loop checks
        // nothing. The German and French locales use a comma as the decimal separator, so a
        // locale-dependent reader would stop at the point.
        if (!setlocale(LC_NUMERIC, name))
            continue;
        const char* args[] = {"prog", "-w", "1.25"};
        EXPECT_EQ(getFloatArgument(3, args, "-w", 0.0f), 1.25f) << name;
    }
    // Restores the saved locale so later tests parse under the original numeric setting.
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(AsciiCase, FoldsAsciiLettersOnly)
{
    // '@', '[', '`' and '{' sit next to the letters in ASCII and stay unchanged, so only A to Z
    // are folded.
    EXPECT_EQ(toLowerAscii("Tex_DIFFUSE.Png@[`{"), "tex_diffuse.png@[`{");
    // UTF-8 bytes of other letters stay as they are ("\xC3\x84" is A with diaeresis).
    EXPECT_EQ(toLowerAscii("\xC3\x84X\xC3\xA4"), "\xC3\x84x\xC3\xA4");
    EXPECT_TRUE(equalIgnoringAsciiCase("Data/SKIP", "data/skip"));
    // Bytes above 127 must match exactly, and strings of different length never compare equal.
    EXPECT_FALSE(equalIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));
    EXPECT_FALSE(equalIgnoringAsciiCase("abc", "ab"));
}

// The ending check is case-sensitive, unlike matchesSuffixList. A bare ".png" counts, while "png"
// without the dot does not.
TEST(IsImageFileName, AcceptsLowerCasePngAndJpgOnly)
{
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"a.png", true},   {"dir/b.jpg", true},  {".png", true}, {"a.PNG", false},
        {"a.jpeg", false}, {"a.png.txt", false}, {"png", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isImageFileName(c.name), c.expected) << c.name;
}

TEST(MatchesSuffixList, MatchesEndingsIgnoringCase)
{
    // Matching is ASCII case-insensitive and true when any listed suffix ends the path. A path
    // ending in '/' matches both "skip" and "skip/", but "a/" does not match "a//". An empty list
    // never matches.
    struct Case {
        const char* path;
        std::vector<std::string> suffixes;
        bool expected;
    } cases[] = {
        {"data/Textures/skip/", {"skip"}, true},
        {"data/Textures/skip/", {"skip/"}, true},
        {"data/textures/SKIP", {"skip"}, true},
        {"data/a_diffuse.png", {"_DIFFUSE.PNG"}, true},
        {"data/a.png", {"x", "b.png"}, false},
        {"data/a.png", {"x", ""}, true},  // an empty entry matches every path
        {"", {""}, true},
        {"", {"a"}, false},
        {"a", {}, false},
        {"a/", {"a//"}, false},
        {"/", {"/"}, true},
        {"data/skip/", {"data/skip/x"}, false},
        {"data/\xC4"
         "X",
         {"\xE4x"},
         false},  // bytes above 127 compare as themselves
        {"data/\xC4"
         "X",
         {"\xC4x"},
         true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesSuffixList(c.path, c.suffixes), c.expected) << c.path;
}

}  // namespace
