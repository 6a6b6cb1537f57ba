// The command line of a batch run: the ConversionOptions record and its parsers.
//
// Options are not read from left to right: each one is looked up on its own in
// the whole argument list by exact, case-sensitive name, and an option's
// argument is the element after its first occurrence that is not the last
// element. Arguments that name no option are ignored. A field left at its
// initial value means that its option was not given, so the job keeps its own
// value (applyCommandLineOverrides). Command-line errors are written straight
// to stderr, not through the Log: they come before any conversion.
// The parsers read only their arguments; any thread may call them.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/job/texture_job.h"

struct ArgumentList;
struct TextureArchitecture;

struct ConversionOptions {
    // Presence flags: set when the option stands anywhere on the command line.
    bool silent = false;
    bool recursive = false;
    bool abortOnError = false;
    bool disableCacheServer = false;
    bool singleThreaded = false;
    bool skipFirstMipmap = false;
    bool storeWithIdealOrigin = false;
    bool ignoreTimestamp = false;
    bool ignoreHash = false;
    bool overwriteNonGenerated = false;
    bool printNonGenerated = false;
    bool showDialogs = false;
    // 0: not given; then 1 true, 2 false.
    int32_t mipmapAlphaBoost = 0;
    int32_t normalizeImage = 0;
    int32_t normalizeMipmaps = 0;
    // -1 is both "not given" and "max": only numMipmapsGiven tells them apart.
    bool numMipmapsGiven = false;
    int32_t numMipmaps = -1;
    // FLT_MAX: not given.
    float signedDistanceWidth = FLT_MAX;
    float downScaleFactor = FLT_MAX;
    std::vector<std::string> inputs;  // canonical; absolute unless from the path-only mode
    std::string targetFile;           // absolute, canonical, with the architecture's extension
    std::vector<std::string> sourceFiles;
    std::vector<std::string> normalMapFiles;
    NormalMapFormat sourceNormalMapFormat = NormalMapFormat::UNSET;
    std::vector<std::string> skipMipsExcludePaths;      // entries of the named list files
    int32_t colorSpace = 0;                             // 1 srgb, 2 linear
    const TextureArchitecture* architecture = nullptr;  // a row of textureArchitectures, not owned
    int32_t format = 0;                                 // a target-format id
    TextureQuality quality = TextureQuality::UNSET;
    TextureType textureType = TextureType::AUTOMATIC;
    RoughnessChannel roughnessChannel = RoughnessChannel::AUTOMATIC;
    ExistingMipmaps hasExistingMipmaps = ExistingMipmaps::UNSET;
    IdealOrigin idealOrigin = IdealOrigin::UNSET;
    NormalMapFormat normalMapFormat = NormalMapFormat::UNSET;
};

// Fills options from the whole argument list; false after the first error,
// whose message has gone to stderr.
bool parseCommandLine(const ArgumentList& arguments, ConversionOptions& options);

struct NamedValue {
    const char* name;
    int32_t value;
};

// The value of the first name equal to the option's argument; 0 when the option
// is absent. False, with a message, when the option has no argument or one that
// is not in the table.
bool parseEnumOption(const ArgumentList& arguments, const char* option, const NamedValue* table, size_t count,
                     int32_t& result);
// A mip count other than "max", on the command line and in metadata files: the
// whole text a decimal integer from -1 ("max" too) up; beyond 32 bits it
// saturates. False, with value untouched, for anything else.
bool parseMipCount(const std::string& text, int32_t& value);

// parseEnumOption with "true" 1, "false" 2.
bool parseBoolOption(const ArgumentList& arguments, const char* option, int32_t& result);
// The arguments after the option's first occurrence up to the next one that
// begins with "-". False, with a message, when the option is the last argument.
bool parseListOption(const ArgumentList& arguments, const char* option, std::vector<std::string>& result);
// parseListOption, each element resolved against baseDirectory and made canonical.
bool parsePathListOption(const ArgumentList& arguments, const char* option, const std::string& baseDirectory,
                         std::vector<std::string>& result);
