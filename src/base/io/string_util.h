// String and source-name utilities. None of them logs; each reports failure
// through its result. All are re-entrant. The functions that read files and
// directories are in file_util.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ASCII case only, whatever the locale: file endings, element names and path
// components compare so, and the bytes of UTF-8 letters are left alone.
inline char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline std::string toLowerAscii(std::string text)
{
    for (char& c : text)
        c = toLowerAscii(c);
    return text;
}
inline bool equalIgnoringAsciiCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i]))
            return false;
    return true;
}
inline bool endsWithIgnoringAsciiCase(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && equalIgnoringAsciiCase(text.substr(text.size() - ending.size()), ending);
}

// Without leading and trailing tab, LF, CR and space. A null text gives "".
std::string trim(const char* text);
inline std::string trim(const std::string& text) { return trim(text.c_str()); }

void split(const std::string& text, const std::string& separator, std::vector<std::string>& parts, bool trimParts,
           bool skipLeading);

// Returns the first character after the number.
const char* parseFloat(const char* text, float& value);

void makeBase64UrlSafe(std::string& text);

float getFloatArgument(int count, const char* const* values, const char* name, float defaultValue);

// The whole text, white space around it aside, as one decimal number: a sign,
// digits with a point, an exponent. False for anything else ("inf", "nan", hex,
// characters after the number, no number at all) and for a number beyond the
// float range, which would saturate to the largest float.
bool parseDecimalFloat(const std::string& text, float& value);
// The whole text, white space around it aside, as a decimal integer with an
// optional sign; beyond 32 bits it saturates. False for anything else.
bool parseDecimalInteger(const std::string& text, int32_t& value);

bool isImageFileName(const std::string& name);
bool matchesSuffixList(const std::string& path, const std::vector<std::string>& suffixes);
