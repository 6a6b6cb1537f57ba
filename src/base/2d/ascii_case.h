// Path tests that ignore ASCII case only: file endings are ASCII, and UTF-8
// bytes of other letters never match them.
#pragma once

#include <string>

inline std::string toLowerAscii(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

inline bool endsWithIgnoringCase(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() &&
           toLowerAscii(text.substr(text.size() - ending.size())) == toLowerAscii(ending);
}
