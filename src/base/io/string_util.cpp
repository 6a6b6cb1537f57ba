// String and file-name helpers.
#include "base/io/string_util.h"

#include <locale.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsWith(const std::string& text, const std::string& suffix)
{
    // Checks the size first so the subtraction cannot wrap; the match is case-sensitive, so ".PNG"
    // does not end with ".png".
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// text[0, end) ends with suffix, ignoring ASCII case.
bool endsWithIgnoringCase(const std::string& text, size_t end, const std::string& suffix)
{
    // Guards the subtraction below; end must not exceed text.size().
    if (end < suffix.size())
        return false;
    size_t start = end - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (toLowerAscii(text[start + i]) != toLowerAscii(suffix[i]))
            return false;
    }
    return true;
}

// The "C" locale, whatever the process locale is: numbers on the command line
// always use "." as the decimal point.
locale_t classicLocale()
{
    // Created once, on first use, and never freed; newlocale may fail and return (locale_t)0, in
    // which case callers fall back to strtod under the process locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Narrows to float without leaving the float range: finite text never becomes infinite.
float narrowToFloat(double value)
{
    // Infinity stays infinity, and a finite value beyond the float range saturates: 1e39 becomes
    // FLT_MAX. NaN fails both comparisons and passes through the cast unchanged.
    if (value > FLT_MAX)
        return std::isinf(value) ? HUGE_VALF : FLT_MAX;
    if (value < -FLT_MAX)
        return std::isinf(value) ? -HUGE_VALF : -FLT_MAX;
    return static_cast<float>(value);
}

}  // namespace

std::string trim(const char* text)
{
    if (!text)
        return std::string();
    const char* begin = text;
    // Stops at the terminating '\0', which is not trimmed; the trailing loop is bounded by begin,
    // so all-blank text gives "".
    while (isTrimmed(*begin))
        ++begin;
    const char* end = begin + strlen(begin);
    while (end > begin && isTrimmed(end[-1]))
        --end;
    return std::string(begin, end);
}

void split(const std::string& text, const std::string& separator, std::vector<std::string>& parts, bool trimParts,
           bool skipLeading)
{
    auto append = [&](size_t begin, size_t end) {
        std::string part = text.substr(begin, end - begin);
        parts.push_back(trimParts ? trim(part) : part);
    };
    // An empty separator occurs nowhere (searching for it would never advance).
    const size_t length = separator.size();
    size_t begin = 0;
    // With skipLeading the search starts past the first separator's length, so a leading separator
    // stays inside the first part. With "/" as separator, "/a/b" gives "/a", "b" instead of "",
    // "a", "b". Parts are appended, never cleared.
    size_t position = length == 0 ? std::string::npos : text.find(separator, skipLeading ? length : 0);
    while (position != std::string::npos) {
        append(begin, position);
        begin = position + length;
        position = text.find(separator, begin);
    }
    // Always runs, so there is at least one part, and a trailing separator leaves an empty last
    // part.
    append(begin, text.size());
}

const char* parseFloat(const char* text, float& value)
{
    const char* p = text;
    // Only spaces are skipped, and no '+' sign is read.
    while (*p == ' ')
        ++p;
    const bool negative = *p == '-';
    if (negative)
        ++p;

    uint32_t integer = 0;  // wraps on overflow, as the format has always read it
    while (*p >= '0' && *p <= '9')
        integer = integer * 10u + static_cast<uint32_t>(*p++ - '0');
    float result = static_cast<float>(integer);

    if (*p == '.') {
        ++p;
        double fraction = 0.0;
        double weight = 0.1;
        // Digit n after the point weighs 0.1^n in double, so "1.25" adds 0.25 to 1.
        while (*p >= '0' && *p <= '9') {
            fraction += (*p++ - '0') * weight;
            weight *= 0.1;
        }
        result += static_cast<float>(fraction);
    }

    // Only a lowercase 'e' starts an exponent; at "E" parsing stops and the returned pointer rests
    // on it.
    if (*p == 'e') {
        ++p;
        bool negativeExponent = false;
        if (*p == '-' || *p == '+')
            negativeExponent = *p++ == '-';
        // Saturates far beyond any exponent that keeps a float finite and non-zero.
        uint32_t exponent = 0;
        while (*p >= '0' && *p <= '9') {
            if (exponent < 100000u)
                exponent = exponent * 10u + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        // The scale is built in float, as always, but stops before it leaves the
        // float range: beyond that the result is 0 or the largest float, never
        // infinity or NaN (0e50 would otherwise be 0 times infinity).
        float scale = 1.0f;
        bool outOfRange = false;
        // The scale grows by 1e8 per eight exponent digits, then by 10 per remaining one. An
        // exponent of 19 takes two steps of 1e8 and three of 10, giving 1e19. A step that would
        // pass FLT_MAX sets outOfRange instead.
        for (uint32_t i = 0; i < exponent / 8 && !outOfRange; ++i) {
            if (scale > FLT_MAX / 1e8f)
                outOfRange = true;
            else
                scale *= 1e8f;
        }
        for (uint32_t i = 0; i < exponent % 8 && !outOfRange; ++i) {
            if (scale > FLT_MAX / 10.0f)
                outOfRange = true;
            else
                scale *= 10.0f;
        }
        // A zero mantissa stays zero whatever the exponent. A positive exponent out of range gives
        // FLT_MAX, a negative one gives 0.
        if (result != 0.0f) {
            if (negativeExponent)
                result = outOfRange ? 0.0f : result / scale;
            else if (outOfRange)
                result = FLT_MAX;
            else
                result = narrowToFloat(static_cast<double>(result) * static_cast<double>(scale));
        }
    }

    value = negative ? -result : result;
    // Points just past the last character read. When no digit was found, value is 0 (-0 after a
    // lone "-") and the pointer rests after the spaces and sign.
    return p;
}

void makeBase64UrlSafe(std::string& text)
{
    // Drops the '=' padding, then maps the two symbols of the standard base64 alphabet to their
    // URL-safe forms.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
}

float getFloatArgument(int count, const char* const* values, const char* name, float defaultValue)
{
    // A name given as the last argument has no value and is skipped. The first match wins, and
    // unparsable text after it yields 0, not defaultValue.
    for (int i = 0; i + 1 < count; ++i) {
        if (values[i] && values[i + 1] && strcmp(values[i], name) == 0) {
            const locale_t locale = classicLocale();
            const double number = locale ? strtod_l(values[i + 1], nullptr, locale) : strtod(values[i + 1], nullptr);
            return narrowToFloat(number);
        }
    }
    return defaultValue;
}

namespace {

// Digits, and the position after them.
size_t skipDigits(const std::string& text, size_t at)
{
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    return at;
}

size_t skipSign(const std::string& text, size_t at)
{
    return at < text.size() && (text[at] == '+' || text[at] == '-') ? at + 1 : at;
}

}  // namespace

bool parseDecimalFloat(const std::string& text, float& value)
{
    const std::string number = trim(text);
    // The syntax is checked first: strtod would also take hex, "inf" and "nan".
    size_t at = skipSign(number, 0);
    const size_t integerEnd = skipDigits(number, at);
    bool digits = integerEnd > at;
    at = integerEnd;
    if (at < number.size() && number[at] == '.') {
        const size_t fractionEnd = skipDigits(number, at + 1);
        digits = digits || fractionEnd > at + 1;
        at = fractionEnd;
    }
    if (digits && at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        const size_t exponentStart = skipSign(number, at + 1);
        at = skipDigits(number, exponentStart);
        // An exponent marker without digits clears digits, so "1e+" is rejected.
        digits = at > exponentStart;
    }
    if (!digits || at != number.size())
        return false;
    const locale_t locale = classicLocale();
    const double parsed = locale ? strtod_l(number.c_str(), nullptr, locale) : strtod(number.c_str(), nullptr);
    const float narrowed = narrowToFloat(parsed);
    // Because narrowToFloat saturates, any value at or past FLT_MAX in magnitude is refused,
    // "1e39" among them. An underflow such as "1e-50" is accepted as 0.
    if (!std::isfinite(narrowed) || std::fabs(narrowed) == FLT_MAX)
        return false;
    value = narrowed;
    return true;
}

bool parseDecimalInteger(const std::string& text, int32_t& value)
{
    const std::string number = trim(text);
    const size_t start = skipSign(number, 0);
    // Requires at least one digit and nothing after the digits.
    if (skipDigits(number, start) == start || skipDigits(number, start) != number.size())
        return false;
    const bool negative = number[0] == '-';
    int64_t magnitude = 0;
    for (size_t i = start; i < number.size(); ++i)
        magnitude = std::min<int64_t>(magnitude * 10 + (number[i] - '0'), int64_t(INT32_MAX) + 1);
    const int64_t signedValue = negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX);
    value = static_cast<int32_t>(signedValue);
    return true;
}

// Only the lowercase suffixes count.
bool isImageFileName(const std::string& name) { return endsWith(name, ".png") || endsWith(name, ".jpg"); }

bool matchesSuffixList(const std::string& path, const std::vector<std::string>& suffixes)
{
    // A path ending in "/" also matches the suffix just before that slash, so "Photos.LIB/"
    // matches ".lib". An empty suffix matches any path.
    const bool endsWithSlash = !path.empty() && path.back() == '/';
    for (const std::string& suffix : suffixes) {
        if (endsWithIgnoringCase(path, path.size(), suffix) ||
            (endsWithSlash && endsWithIgnoringCase(path, path.size() - 1, suffix)))
            return true;
    }
    return false;
}
