// The converter's vocabulary of outputs and the record of one conversion.
//
// textureArchitectures and targetFormats are constant tables, complete before
// any code runs (constant initialisation) and read by every thread without a
// lock. A TextureJob is a plain value: it is built by the job builders, owned by
// the application's job list and written only by the one conversion that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/2d/image_format.h"
#include "base/3d/pixel_format.h"
#include "base/io/file_util.h"

struct TextureArchitecture {
    int32_t id;               // TextureJob::architecture; the worker pool's queue index
    const char* extension;    // of the targets, with its dot
    const char* name;         // the -arch value
    const char* description;  // for the help text
};

struct TargetFormatInfo {
    int32_t id;               // 1..16, TextureJob::format (0 there: chosen by the conversion)
    PixelFormat pixelFormat;  // its compressed flag decides between block compression and conversion
    ImageFormat imageFormat;  // recorded in the output, and with channels and data type
    ImageDataType dataType;   // the input of selectPixelFormat
    uint32_t channels;        // 0: as many as the first source image has
    const char* name;         // the -format value and the metadata key "format"
    const char* description;  // for the help text
};

extern const TextureArchitecture textureArchitectures[2];
extern const TargetFormatInfo targetFormats[16];
constexpr size_t kTextureArchitectureCount = 2;
constexpr size_t kTargetFormatCount = 16;

// The ids of targetFormats, in its order; TextureJob::format holds one of them (or 0).
constexpr int32_t kTargetFormatBc1 = 1;
constexpr int32_t kTargetFormatBc3 = 2;
constexpr int32_t kTargetFormatBc4 = 3;
constexpr int32_t kTargetFormatBc4s = 4;
constexpr int32_t kTargetFormatBc5 = 5;
constexpr int32_t kTargetFormatBc5s = 6;
constexpr int32_t kTargetFormatBc6 = 7;
constexpr int32_t kTargetFormatBc7 = 8;
constexpr int32_t kTargetFormatR8 = 9;
constexpr int32_t kTargetFormatRg16 = 10;
constexpr int32_t kTargetFormatRgb24 = 11;
constexpr int32_t kTargetFormatBgr24 = 12;
constexpr int32_t kTargetFormatRgba32 = 13;
constexpr int32_t kTargetFormatBgra32 = 14;
constexpr int32_t kTargetFormatRgba64f = 15;
constexpr int32_t kTargetFormatRgba128f = 16;

constexpr int32_t kArchitectureAstc = 0;
constexpr int32_t kArchitectureDds = 1;

// The settings codes of a job. The values are those of the metadata files and
// the command line; 0 is "not set" (in ConversionOptions: "not given").
enum class TextureType : int32_t {
    AUTOMATIC = 0,  // resolved from the first source image when it is loaded
    TYPE_2D = 1,
    TYPE_2D_ARRAY = 2,
    TYPE_3D = 3,
    CUBE = 4,
};

// The converters get their fastest setting for LOW and their best for any other.
enum class TextureQuality : int32_t {
    UNSET = 0,
    LOW = 1,
    STANDARD = 2,
};

// Whether the sources are horizontal strips holding their own mip levels.
enum class ExistingMipmaps : int32_t {
    UNSET = 0,  // strips are detected, except for 3D textures
    NO = 1,
    YES = 2,
};

// The row order to store with storeWithIdealOrigin.
enum class IdealOrigin : int32_t {
    UNSET = 0,  // as BOTTOM_LEFT, except for cube textures, which keep the top row first
    TOP_LEFT = 1,
    BOTTOM_LEFT = 2,
};

// The channel of the source images corrected from the normal maps.
enum class RoughnessChannel : int32_t {
    AUTOMATIC = 0,  // R when there are normal maps, else NONE
    NONE = 1,
    R = 2,
    G = 3,
    B = 4,
    A = 5,
};

// The layout of the normal maps: "rg" leaves z to be derived from x and y.
enum class NormalMapFormat : int32_t {
    UNSET = 0,  // RGB at conversion
    RG = 1,
    RGB = 2,
};

// A code's word on the command line and in metadata files.
template <typename Code>
struct CodeName {
    const char* name;
    Code code;
};

extern const CodeName<TextureQuality> qualityNames[2];
extern const CodeName<TextureType> textureTypeNames[4];
extern const CodeName<IdealOrigin> idealOriginNames[2];
extern const CodeName<RoughnessChannel> roughnessChannelNames[5];
extern const CodeName<NormalMapFormat> normalMapFormatNames[2];

// The pixel format of the row with that id; PF_UNKNOWN when there is none (also for 0).
PixelFormat getTargetFormatPixelFormat(int32_t format);

// The row with that id, or null.
const TextureArchitecture* findTextureArchitecture(int32_t id);
const TargetFormatInfo* findTargetFormat(int32_t id);

// A file whose contents decide a job's settings, as the job builders found it
// when they read it, or looked for it and found none. The up-to-date test
// takes this presence and time, not what is there later: a change after the
// reading is a change during the conversion.
struct SettingsFileState {
    bool recorded = false;  // false: nothing recorded (a job made by hand); the conversion looks itself
    bool found = false;     // a regular file at the exact path
    FileTime time;          // its modification time, when found
    FileTime readAt;        // the file clock right before that time was taken

    // What is at the exact path now; taken right before the file is read.
    static SettingsFileState of(const std::string& path);
};

// One texture conversion. The member initialisers are the settings of a job
// whose source names follow no convention; the job builders set every field.
struct TextureJob {
    bool takeMetadataFromDds = false;  // built from source names: may take settings from the existing DDS file
    bool srgb = false;
    int32_t numMipmaps = -1;       // levels below the base level; -1: as many as possible
    float downScaleFactor = 1.0f;  // below 1.0 is an error
    int32_t architecture = kArchitectureDds;
    int32_t format = 0;  // target-format id; 0: chosen by the conversion
    TextureQuality quality = TextureQuality::STANDARD;
    TextureType textureType = TextureType::AUTOMATIC;
    RoughnessChannel roughnessChannel = RoughnessChannel::NONE;
    ExistingMipmaps hasExistingMipmaps = ExistingMipmaps::UNSET;
    IdealOrigin idealOrigin = IdealOrigin::UNSET;
    float signedDistanceWidth = 0.0f;  // 0: no signed distance field; else its width in texels
    bool mipmapAlphaBoost = false;
    bool disableCacheServer = false;
    bool skipFirstMipmap = false;
    bool storeWithIdealOrigin = false;
    bool ignoreTimestamp = false;
    bool ignoreHash = false;
    bool normalizeImage = false;
    bool normalizeMipmaps = false;
    NormalMapFormat normalMapFormat = NormalMapFormat::UNSET;
    std::string targetFile;
    std::vector<std::string> sourceFiles;
    NormalMapFormat sourceNormalMapFormat = NormalMapFormat::UNSET;  // for normalMapFiles
    std::vector<std::string> normalMapFiles;
    std::string associatedNormalMap;   // by naming convention; appended to normalMapFiles by the conversion
    std::vector<bool> inlinedMipmaps;  // per source: an inlined mip strip
    std::vector<float> mipmapAlphaBoostThresholds;  // empty: the single threshold 0.5
    bool overwriteNonGenerated = false;
    // Files whose contents decided the job's settings, or that would have, had
    // they been there; they count in the up-to-date test as the sources do.
    // Empty when there is none.
    std::string metadataFile;     // the metadata file the job was read from, or where it was looked for
    std::string settingsDdsFile;  // the DDS file the job took its settings from, or where it was looked for
    SettingsFileState metadataFileState;
    SettingsFileState settingsDdsFileState;

    // Target, sources (without any: the target's base with ".png") and the
    // defaults the source names imply. Called on a fresh job; job_defaults.cpp.
    void initFromSources(const std::string& target, std::vector<std::string> sources);
};
