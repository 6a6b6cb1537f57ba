// Path text utilities. Windows forms (drive letters, backslashes, network
// prefixes) still arrive in metadata and list files written on Windows; on
// Linux a path is rooted at "/", a leading "//" is just "/", and no function
// produces a doubled "/" at the root.
#include "base/io/path_util.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/platform/process.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDriveLetter(const std::string& path) { return path.size() >= 2 && path[1] == ':'; }

// A path of the drive form whose first component (the drive) a ".." never removes.
bool isDriveAbsolute(const std::string& path) { return isAbsolutePath(path) && !isSeparator(path[0]); }

void appendSeparatorOnce(std::string& path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
}

// A folder named for the processor (x64, X64, x86, X86) ends the prefix, as "/x64/".
bool endsWithProcessorFolder(const std::string& prefix)
{
    const size_t n = prefix.size();
    if (n < 5 || prefix[n - 5] != '/' || prefix[n - 1] != '/')
        return false;
    const char x = prefix[n - 4];
    const char high = prefix[n - 3];
    const char low = prefix[n - 2];
    return (x == 'x' || x == 'X') && ((high == '6' && low == '4') || (high == '8' && low == '6'));
}

}  // namespace

bool isAbsolutePath(const std::string& path)
{
    if (path.empty())
        return false;
    return path[0] == '/' || hasDriveLetter(path) || (path[0] == '\\' && path.size() >= 2 && path[1] == '\\');
}

void getExecutableDirectoryOf(const std::string& executablePath, std::string& out)
{
    if (executablePath.empty()) {
        out.clear();
        return;
    }
    std::string path = executablePath;
    normalizeSlashes(path);
    std::string prefix;
    getDirectory(path, prefix);
    if (prefix.empty())
        prefix = path;
    // An executable kept in a folder named for the processor finds its files in the folder above.
    if (endsWithProcessorFolder(prefix))
        prefix.resize(prefix.size() - 4);
    canonicalizePath(prefix, out);
    appendSeparatorOnce(out);
}

bool getExecutableDirectory(std::string& out)
{
    std::string path;
    if (!getExecutablePath(path))
        return false;
    getExecutableDirectoryOf(path, out);
    return true;
}

bool getCurrentDirectory(std::string& out)
{
    std::string directory;
    if (!getWorkingDirectory(directory))
        return false;
    appendSeparatorOnce(directory);
    normalizeSlashes(directory);
    out = directory;
    return true;
}

void normalizeSlashes(std::string& path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    // A Windows network prefix ("//" after the conversion) has no meaning here: the root.
    size_t leading = 0;
    while (leading < path.size() && path[leading] == '/')
        ++leading;
    if (leading > 1)
        path.erase(0, leading - 1);
    // A drive-relative form ("X:dir", or "X:" alone) loses its drive.
    if (hasDriveLetter(path) && (path.size() == 2 || path[2] != '/'))
        path.erase(0, 2);
}

void getFileName(const std::string& path, std::string& out)
{
    const size_t slash = path.rfind('/');
    out = slash == std::string::npos ? path : path.substr(slash + 1);
}

void getDirectory(const std::string& path, std::string& out)
{
    const size_t slash = path.rfind('/');
    out = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string joinPath(const std::string& a, const std::string& b)
{
    // Nothing to join to: b as it is, so the root of an absolute b stays.
    if (a.empty())
        return b;
    std::string result = a;
    if (!b.empty() && !isSeparator(a.back()))
        result += '/';
    result.append(b, !b.empty() && isSeparator(b[0]) ? 1 : 0, std::string::npos);
    return result;
}

void resolveRelativePath(const std::string& base, const std::string& relative, std::string& out)
{
    if (isAbsolutePath(relative) || base.empty()) {
        out = relative;
        return;
    }
    if (relative == ".") {
        out = base;
        return;
    }
    size_t groups = 0;
    while (relative.compare(groups * 3, 3, "../") == 0)
        ++groups;

    const std::string trimmedBase = !base.empty() && base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    std::string stem = trimmedBase;
    size_t climbed = 0;
    for (; climbed < groups; ++climbed) {
        const size_t slash = stem.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        stem.resize(slash);
    }
    if (climbed == groups) {
        out = stem + "/" + relative.substr(groups * 3);
    } else if (isAbsolutePath(base)) {
        // Left for canonicalizePath, which stops at the root or the drive.
        out = trimmedBase + "/" + relative;
    } else {
        // The groups that climbed above a relative base stay.
        out = relative.substr((climbed + 1) * 3);
    }
}

bool makeRelativePath(const std::string& base, const std::string& path, std::string& out)
{
    if (path.compare(0, base.size(), base) == 0) {
        out = path.substr(base.size());
        return true;
    }
    if (path.empty())
        return false;
    size_t common = 0;
    while (common < base.size() && common < path.size() && base[common] == path[common])
        ++common;
    if (common == 0)
        return false;
    // The last folder both share. A shared "/" at index 0 is the root: every rooted
    // path lies below it (relative paths never begin with "/").
    const size_t slash = path.rfind('/', common - 1);
    if (slash == std::string::npos)
        return false;
    size_t climbs = 0;
    for (size_t i = slash + 1; i < base.size(); ++i) {
        if (base[i] == '/')
            ++climbs;
    }
    out.clear();
    for (size_t i = 0; i < climbs; ++i)
        out += "../";
    out.append(path, slash + 1, std::string::npos);
    return true;
}

void canonicalizePath(const std::string& in, std::string& out)
{
    if (in.empty()) {
        out.clear();
        return;
    }
    std::string text;
    text.reserve(in.size());
    for (char c : in) {
        if (!isSeparator(c))
            text += c;
        else if (text.empty() || text.back() != '/')
            text += '/';
    }
    const bool rooted = text[0] == '/';
    const bool driveAbsolute = isDriveAbsolute(in);

    // A stack of the components kept so far, views into text: each ".." takes
    // back at most the one before it, so a path of any length costs one pass.
    std::vector<std::string_view> components;
    for (size_t begin = 0; begin <= text.size();) {
        const size_t slash = std::min(text.find('/', begin), text.size());
        const std::string_view part(text.data() + begin, slash - begin);
        begin = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part != "..") {
            components.push_back(part);
        } else if (components.empty()) {
            // Above the root or the drive there is nothing to climb to.
            if (!rooted && !driveAbsolute)
                components.push_back(part);
        } else if (components.back() == "..") {
            components.push_back(part);
        } else if (!(driveAbsolute && components.size() == 1)) {
            components.pop_back();
        }
    }

    if (components.empty() && !rooted) {
        out = ".";
        return;
    }
    out = rooted ? "/" : "";
    for (size_t c = 0; c < components.size(); ++c) {
        if (c > 0)
            out += '/';
        out += components[c];
    }
}
