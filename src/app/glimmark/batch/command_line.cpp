// The command-line parser: each option looked up on its own, in a fixed order,
// the first bad one ending the parse with its message on stderr.
#include <cstdio>
#include <cstring>

#include "app/glimmark/batch/argument_list.h"
#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/job/texture_job.h"
#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/io/string_util.h"

namespace {

// Names an option that takes no value, with the bool member of ConversionOptions that it sets.
// parseCommandLine writes through the member pointer once for each row of kFlagOptions.
struct FlagOption {
    const char* name;
    bool ConversionOptions::*field;
};

// In the order the parser reads them.
const FlagOption kFlagOptions[] = {
    {"-silent", &ConversionOptions::silent},
    {"-abortOnError", &ConversionOptions::abortOnError},
    {"-recursive", &ConversionOptions::recursive},
    {"-disableCacheServer", &ConversionOptions::disableCacheServer},
    {"-singleThreaded", &ConversionOptions::singleThreaded},
    {"-skipFirstMipmap", &ConversionOptions::skipFirstMipmap},
    {"-storeWithIdealOrigin", &ConversionOptions::storeWithIdealOrigin},
    {"-ignoreTimestamp", &ConversionOptions::ignoreTimestamp},
    {"-ignoreHash", &ConversionOptions::ignoreHash},
    {"-overwriteNonGenerated", &ConversionOptions::overwriteNonGenerated},
    {"-printNonGenerated", &ConversionOptions::printNonGenerated},
    {"-showDialogs", &ConversionOptions::showDialogs},
};

// The values start at 1 because parseEnumOption returns 0 for an absent option. So here "false" is
// 2, not 0, and a result has three states: absent, true or false.
const NamedValue kColorSpaces[] = {{"srgb", 1}, {"linear", 2}};
const NamedValue kTrueFalse[] = {{"true", 1}, {"false", 2}};

// Lets a caller pass a fixed-size table without giving its length: N is deduced from the array and
// passed on as the count.
template <size_t N>
bool parseEnum(const ArgumentList& arguments, const char* option, const NamedValue (&table)[N], int32_t& result)
{
    return parseEnumOption(arguments, option, table, N, result);
}

// The job's codes by their names; absent, the code 0.
template <typename Code, size_t N>
bool parseEnum(const ArgumentList& arguments, const char* option, const CodeName<Code> (&names)[N], Code& result)
{
    // Copies the names and codes into a NamedValue array on the stack so that the generic parser
    // can read them; the code goes through int32_t and back. result is written only on success, as
    // Code(0) when the option is absent.
    NamedValue table[N];
    for (size_t i = 0; i < N; ++i)
        table[i] = {names[i].name, int32_t(names[i].code)};
    int32_t value = 0;
    if (!parseEnumOption(arguments, option, table, N, value))
        return false;
    result = Code(value);
    return true;
}

// Prints the message exactly as given, so each caller ends its own message with a newline. It
// returns false so that callers can write "return fail(...)".
bool fail(const std::string& message)
{
    fputs(message.c_str(), stderr);
    return false;
}

bool failInvalid(const char* option)
{
    return fail(std::string("Error: Invalid argument for the ") + option + " option specified.\n");
}

// Makes an exact, case-sensitive comparison against every argument, element 0 and option values
// included. So an option value that spells a flag name, as in "-targetFile -silent", also sets
// that flag.
bool isPresent(const ArgumentList& arguments, const char* option)
{
    for (int i = 0; i < arguments.count; ++i) {
        if (strcmp(arguments.values[i], option) == 0)
            return true;
    }
    return false;
}

// The index of the argument after the first occurrence of option that is not
// the last element; -1 when there is none.
int findOptionValue(const ArgumentList& arguments, const char* option)
{
    // Stops one short of the end so that i + 1 is always a valid index. With "-arch" as the last
    // argument, isPresent is true but this returns -1; parseNumMipmaps reports that as a missing
    // argument and parseFloatOption uses its default.
    for (int i = 0; i + 1 < arguments.count; ++i) {
        if (strcmp(arguments.values[i], option) == 0)
            return i + 1;
    }
    return -1;
}

// The file name's own extension (a leading dot names a hidden file, not an
// extension) replaced by the architecture's, or the latter appended, so that a
// target named "out.png" never reaches the PNG writer.
std::string withArchitectureExtension(const std::string& path, const std::string& extension)
{
    // With extension ".dds": "out.png" gives "out.dds", "rock.DDS" stays as it is, and ".hidden"
    // gives ".hidden.dds". "dir.v2/rock" has its dot at 3, before nameStart 7, so it gives
    // "dir.v2/rock.dds". Only "/" counts as a separator here.
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart)
        return path + extension;
    if (toLowerAscii(path.substr(dot)) == toLowerAscii(extension))
        return path;
    return path.substr(0, dot) + extension;
}

bool parseTargetFile(const ArgumentList& arguments, const std::string& baseDirectory, ConversionOptions& options)
{
    // The target must come after -inputs and -sourceFiles are parsed, because it checks both. It
    // is resolved against the working directory and canonicalized before the check at 540. That
    // check allows a target beside -inputs only when there is exactly one input and it is a
    // regular file.
    const int value = findOptionValue(arguments, "-targetFile");
    if (value < 0) {
        if (!options.sourceFiles.empty())
            return fail("Error: The -targetFile option is mandatory when -sourceFiles is present.\n");
        return true;
    }
    // An empty name would resolve to the working directory itself.
    if (arguments.values[value][0] == '\0')
        return failInvalid("-targetFile");
    std::string resolved;
    resolveRelativePath(baseDirectory, arguments.values[value], resolved);
    canonicalizePath(resolved, options.targetFile);
    if (!options.inputs.empty() && (options.inputs.size() != 1 || getPathType(options.inputs[0]) != PATH_FILE))
        return fail("Error: The -targetFile option can only be used with a single -inputs value.\n");
    return true;
}

// Also used by parseCommandLine for names that look like a directory by their form alone.
bool namesADirectory(const std::string& target)
{
    return fail("Error: The -targetFile option names a directory, not a file: " + target + "\n");
}

// "/", "folder/" or an existing directory would get a hidden file named only
// the extension inside it, and a device a file beside it. The kind is that of
// the final path, once the extension is the architecture's: a folder "rock"
// does not stop the target "rock.dds".
bool namesAFile(const std::string& target)
{
    // getPathType reports neither a file nor a directory while pathExists reports something there,
    // which is taken as a device or pipe. A target that does not exist passes, since it is to be
    // created.
    const PathType type = getPathType(target);
    if (type == PATH_DIRECTORY)
        return namesADirectory(target);
    if (type == PATH_MISSING && pathExists(target))
        return fail("Error: The -targetFile option names a device or pipe, not a file: " + target + "\n");
    return true;
}

// The name as given names a directory by its form alone: a trailing separator,
// or a last component "." or "..".
bool givenAsDirectory(const std::string& given)
{
    // Checks both separators: "out/", "out\", "a/." and "a/.." look like directories, while "rock"
    // and "a.b" do not.
    const size_t separator = given.find_last_of("/\\");
    const std::string last = separator == std::string::npos ? given : given.substr(separator + 1);
    return last.empty() || last == "." || last == "..";
}

bool parseArchitecture(const ArgumentList& arguments, ConversionOptions& options)
{
    // Cleared first so that a failure leaves the field null. Without a value for -arch, the row
    // whose id is kArchitectureDds is chosen; a name that matches no row exactly
    // (case-sensitively) leaves null and fails.
    options.architecture = nullptr;
    const int value = findOptionValue(arguments, "-arch");
    for (const TextureArchitecture& row : textureArchitectures) {
        if (value >= 0 ? strcmp(row.name, arguments.values[value]) == 0 : row.id == kArchitectureDds) {
            options.architecture = &row;
            break;
        }
    }
    if (options.architecture == nullptr)
        return fail("Error: No valid architecture specified.\n");
    return true;
}

bool parseNumMipmaps(const ArgumentList& arguments, ConversionOptions& options)
{
    // numMipmaps is -1 both when the option is absent and for "max"; numMipmapsGiven tells these
    // apart. Unlike the float options, a missing value is an error here.
    options.numMipmapsGiven = false;
    options.numMipmaps = -1;
    if (!isPresent(arguments, "-numMipmaps"))
        return true;
    options.numMipmapsGiven = true;
    const int value = findOptionValue(arguments, "-numMipmaps");
    if (value < 0)
        return fail("Error: Missing argument for the -numMipmaps option\n");
    const char* text = arguments.values[value];
    if (strcmp(text, "max") == 0)
        return true;
    if (!parseMipCount(text, options.numMipmaps))
        return failInvalid("-numMipmaps");
    return true;
}

// Absent: FLT_MAX (not given). As the last argument: the default.
bool parseFloatOption(const ArgumentList& arguments, const char* option, float defaultValue, float& result)
{
    // FLT_MAX marks "not given". For example, "-downScaleFactor" as the last argument gives 1.0,
    // and "-downScaleFactor x" fails.
    result = FLT_MAX;
    if (!isPresent(arguments, option))
        return true;
    const int value = findOptionValue(arguments, option);
    if (value < 0) {
        result = defaultValue;
        return true;
    }
    if (!parseDecimalFloat(arguments.values[value], result))
        return failInvalid(option);
    return true;
}

// The list protects textures from losing their top level: one that cannot be
// read refuses the command line rather than leaving them unprotected. Empty
// parts (a leading or trailing ";", two in a row) name no file.
bool readSkipMipsExcludePaths(const ArgumentList& arguments, ConversionOptions& options)
{
    // Each non-empty part names a list file. The files are read in order, and their entries are
    // appended with every "\" turned into "/". keepsTopMip later compares these entries,
    // lower-cased, as prefixes of each target's path relative to the working directory.
    const int value = findOptionValue(arguments, "-skipMipsExcludePaths");
    if (value < 0)
        return true;
    std::vector<std::string> listFiles;
    split(arguments.values[value], ";", listFiles, true, false);
    for (const std::string& listFile : listFiles) {
        if (listFile.empty())
            continue;
        std::vector<std::string> entries;
        if (!readListFile(listFile, entries))
            return fail("Error: Can't open file '" + listFile + "'.\n");
        // Lists written on Windows name their paths with "\".
        for (std::string& entry : entries) {
            for (char& c : entry) {
                if (c == '\\')
                    c = '/';
            }
            options.skipMipsExcludePaths.push_back(std::move(entry));
        }
    }
    return true;
}

}  // namespace

bool parseMipCount(const std::string& text, int32_t& value)
{
    // Accepts -1 and up; on failure value is left unchanged. A value such as "-1" still reaches
    // here, because findOptionValue takes the next argument whatever its first character is.
    int32_t parsed = 0;
    // -1 means "max"; anything lower means nothing.
    if (!parseDecimalInteger(text, parsed) || parsed < -1)
        return false;
    value = parsed;
    return true;
}

bool parseEnumOption(const ArgumentList& arguments, const char* option, const NamedValue* table, size_t count,
                     int32_t& result)
{
    // Absent gives 0. Present as the last argument is a missing-argument error. Otherwise the next
    // argument must match a table name exactly and case-sensitively, else the option is invalid.
    if (!isPresent(arguments, option)) {
        result = 0;
        return true;
    }
    const int value = findOptionValue(arguments, option);
    if (value < 0)
        return fail(std::string("Error: Missing argument for the ") + option + " option\n");
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(table[i].name, arguments.values[value]) == 0) {
            result = table[i].value;
            return true;
        }
    }
    return failInvalid(option);
}

// Gives 1 for "true", 2 for "false" and 0 when absent, so a caller can leave its default alone
// when the option is not given.
bool parseBoolOption(const ArgumentList& arguments, const char* option, int32_t& result)
{
    return parseEnum(arguments, option, kTrueFalse, result);
}

bool parseListOption(const ArgumentList& arguments, const char* option, std::vector<std::string>& result)
{
    // Only the first occurrence counts. Values run up to the next argument beginning with "-" or
    // to the end: "-inputs a b -silent" gives {a, b}. "-inputs -silent" gives an empty list
    // without an error, and an empty argument is taken as a value.
    result.clear();
    int first = -1;
    for (int i = 0; i < arguments.count && first < 0; ++i) {
        if (strcmp(arguments.values[i], option) == 0)
            first = i;
    }
    if (first < 0)
        return true;
    if (first + 1 == arguments.count)
        return fail(std::string("Error: Missing arguments for the ") + option + " option\n");
    for (int i = first + 1; i < arguments.count && arguments.values[i][0] != '-'; ++i)
        result.emplace_back(arguments.values[i]);
    return true;
}

bool parsePathListOption(const ArgumentList& arguments, const char* option, const std::string& baseDirectory,
                         std::vector<std::string>& result)
{
    if (!parseListOption(arguments, option, result))
        return false;
    // Each path is resolved against baseDirectory and canonicalized in place; with an empty
    // baseDirectory, relative paths stay relative.
    for (std::string& path : result) {
        std::string resolved;
        resolveRelativePath(baseDirectory, path, resolved);
        canonicalizePath(resolved, path);
    }
    return true;
}

bool parseCommandLine(const ArgumentList& arguments, ConversionOptions& options)
{
    // Every flag field is overwritten, set only by the exact name appearing somewhere in the
    // arguments.
    for (const FlagOption& flag : kFlagOptions)
        options.*flag.field = isPresent(arguments, flag.name);

    // Without it relative paths stay relative.
    std::string baseDirectory;
    if (!getCurrentDirectory(baseDirectory))
        baseDirectory.clear();

    // An empty list counts as not given, so "-inputs -silent" with no -sourceFiles ends in the "No
    // input files" error.
    if (!parsePathListOption(arguments, "-inputs", baseDirectory, options.inputs) ||
        !parsePathListOption(arguments, "-sourceFiles", baseDirectory, options.sourceFiles) ||
        !parsePathListOption(arguments, "-normalMapFiles", baseDirectory, options.normalMapFiles))
        return false;
    if (!options.inputs.empty() && !options.sourceFiles.empty())
        return fail("Error: The -inputs and -sourceFiles options are mutually exclusive.\n");
    if (options.inputs.empty() && options.sourceFiles.empty())
        return fail("Error: No input files or directories specified.\n");

    // Architecture is parsed before the extension is fixed at 741. The target is checked for being
    // a directory only after it has its final extension.
    if (!parseTargetFile(arguments, baseDirectory, options) || !parseArchitecture(arguments, options))
        return false;
    if (!options.targetFile.empty()) {
        // findOptionValue cannot return -1 here, because targetFile is non-empty only when
        // parseTargetFile found a non-empty value. The form check uses the argument as typed, not
        // the canonical path.
        const char* given = arguments.values[findOptionValue(arguments, "-targetFile")];
        if (givenAsDirectory(given))
            return namesADirectory(options.targetFile);
        options.targetFile = withArchitectureExtension(options.targetFile, options.architecture->extension);
        if (!namesAFile(options.targetFile))
            return false;
    }

    if (!parseEnum(arguments, "-textureType", textureTypeNames, options.textureType) ||
        !parseEnum(arguments, "-quality", qualityNames, options.quality) ||
        !parseEnum(arguments, "-idealOrigin", idealOriginNames, options.idealOrigin) ||
        !parseEnum(arguments, "-colorSpace", kColorSpaces, options.colorSpace))
        return false;

    // Builds a name table from the rows of targetFormats, using each row's id as its value; an
    // absent -format gives 0.
    NamedValue formats[kTargetFormatCount];
    for (size_t i = 0; i < kTargetFormatCount; ++i)
        formats[i] = {targetFormats[i].name, targetFormats[i].id};
    if (!parseEnum(arguments, "-format", formats, options.format) ||
        !parseEnum(arguments, "-roughnessChannel", roughnessChannelNames, options.roughnessChannel))
        return false;

    // Normal-map files and a roughness channel above NONE must be given together. An absent
    // -roughnessChannel is Code(0), which these comparisons place relative to NONE.
    if (options.roughnessChannel <= RoughnessChannel::NONE && !options.normalMapFiles.empty())
        return fail(
            "Error: -normalMapFile[s] option specified but -roughnessChannel set to none or left "
            "unspecified.\n");
    if (options.roughnessChannel > RoughnessChannel::NONE && options.normalMapFiles.empty())
        return fail("Error: -roughnessChannel set to [r/g/b/a] but -normalMapFile[s] option not specified.\n");

    // Absent (0) leaves options.hasExistingMipmaps at whatever value it already has.
    int32_t hasExistingMipmaps = 0;
    if (!parseBoolOption(arguments, "-mipmapAlphaBoost", options.mipmapAlphaBoost) ||
        !parseBoolOption(arguments, "-hasExistingMipmaps", hasExistingMipmaps))
        return false;
    // "true" is 1 here.
    if (hasExistingMipmaps != 0)
        options.hasExistingMipmaps = hasExistingMipmaps == 1 ? ExistingMipmaps::YES : ExistingMipmaps::NO;

    if (!parseNumMipmaps(arguments, options) ||
        !parseFloatOption(arguments, "-signedDistanceWidth", 0.0f, options.signedDistanceWidth) ||
        !parseFloatOption(arguments, "-downScaleFactor", 1.0f, options.downScaleFactor))
        return false;

    if (!parseBoolOption(arguments, "-normalizeImage", options.normalizeImage) ||
        !parseBoolOption(arguments, "-normalizeMipmaps", options.normalizeMipmaps) ||
        !parseEnum(arguments, "-normalMapFormat", normalMapFormatNames, options.normalMapFormat) ||
        !parseEnum(arguments, "-sourceNormalMapFormat", normalMapFormatNames, options.sourceNormalMapFormat))
        return false;

    // Runs last, so list files are opened only after every other option has been accepted; a list
    // file that cannot be read refuses the whole command line.
    return readSkipMipsExcludePaths(arguments, options);
}
