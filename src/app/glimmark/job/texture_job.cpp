/*
 * Defines the constant tables of architectures and target formats, plus the word-to-code tables
 * for the settings enums that the header declares. Lookups scan a table for a matching id field
 * rather than indexing it, so a row's position never needs to match its id. SettingsFileState::of
 * snapshots a settings file's presence and modification time for the up-to-date test.
 */
#include "app/glimmark/job/texture_job.h"

// id  extension  name    description
const TextureArchitecture textureArchitectures[kTextureArchitectureCount] = {
    {0, ".ast", "astc", "ASTC texture format"},
    {1, ".dds", "dds", "DDS texture format"},
};

// Each row pairs a settings word with its enum code. The array sizes here must match the extern
// declarations in the header.
const CodeName<TextureQuality> qualityNames[2] = {
    {"low", TextureQuality::LOW},
    {"standard", TextureQuality::STANDARD},
};

const CodeName<TextureType> textureTypeNames[4] = {
    {"2d", TextureType::TYPE_2D},
    {"2darray", TextureType::TYPE_2D_ARRAY},
    {"3d", TextureType::TYPE_3D},
    {"cube", TextureType::CUBE},
};

const CodeName<IdealOrigin> idealOriginNames[2] = {
    {"topLeft", IdealOrigin::TOP_LEFT},
    {"bottomLeft", IdealOrigin::BOTTOM_LEFT},
};

const CodeName<RoughnessChannel> roughnessChannelNames[5] = {
    {"none", RoughnessChannel::NONE}, {"r", RoughnessChannel::R}, {"g", RoughnessChannel::G},
    {"b", RoughnessChannel::B},       {"a", RoughnessChannel::A},
};

const CodeName<NormalMapFormat> normalMapFormatNames[2] = {
    {"rg", NormalMapFormat::RG},
    {"rgb", NormalMapFormat::RGB},
};

// id  pixel format  image format  data type  channels  name  description
const TargetFormatInfo targetFormats[kTargetFormatCount] = {
    {kTargetFormatBc1, PF_BC1, ImageFormat::BC1, ImageDataType::UNSIGNED_BYTE, 3, "bc1", "compressed (3 channels)"},
    {kTargetFormatBc3, PF_BC3, ImageFormat::BC3, ImageDataType::UNSIGNED_BYTE, 4, "bc3",
     "compressed (BC1 + BC4, 4 channels)"},
    {kTargetFormatBc4, PF_BC4, ImageFormat::BC4, ImageDataType::UNSIGNED_BYTE, 1, "bc4", "compressed (1 channel)"},
    {kTargetFormatBc4s, PF_BC4S, ImageFormat::BC4S, ImageDataType::UNSIGNED_BYTE, 1, "bc4s",
     "compressed (1 channel), decoded into signed"},
    {kTargetFormatBc5, PF_BC5, ImageFormat::BC5, ImageDataType::UNSIGNED_BYTE, 2, "bc5",
     "compressed (2 x BC4, 2 channels)"},
    {kTargetFormatBc5s, PF_BC5S, ImageFormat::BC5S, ImageDataType::UNSIGNED_BYTE, 2, "bc5s",
     "compressed (2 x BC4, 2 channels), decoded into signed"},
    {kTargetFormatBc6, PF_BC6, ImageFormat::BC6, ImageDataType::UNSIGNED_HALF, 3, "bc6", "compressed HDR (3 channels)"},
    {kTargetFormatBc7, PF_BC7, ImageFormat::BC7, ImageDataType::UNSIGNED_BYTE, 0, "bc7",
     "compressed high quality (3 or 4 channels)"},
    {kTargetFormatR8, PF_BYTE_R8, ImageFormat::R, ImageDataType::UNSIGNED_BYTE, 1, "r8",
     "uncompressed 8 bit (1 channel)"},
    {kTargetFormatRg16, PF_BYTE_RG16, ImageFormat::RG, ImageDataType::UNSIGNED_BYTE, 2, "rg16",
     "uncompressed 8 bit (2 channels)"},
    {kTargetFormatRgb24, PF_BYTE_RGB24, ImageFormat::RGB, ImageDataType::UNSIGNED_BYTE, 3, "rgb24",
     "uncompressed 8 bit (3 channels)"},
    {kTargetFormatBgr24, PF_BYTE_BGR24, ImageFormat::BGR, ImageDataType::UNSIGNED_BYTE, 3, "bgr24",
     "uncompressed 8 bit (3 channels)"},
    {kTargetFormatRgba32, PF_BYTE_RGBA32, ImageFormat::RGBA, ImageDataType::UNSIGNED_BYTE, 4, "rgba32",
     "uncompressed 8 bit (4 channels)"},
    {kTargetFormatBgra32, PF_BYTE_BGRA32, ImageFormat::BGRA, ImageDataType::UNSIGNED_BYTE, 4, "bgra32",
     "uncompressed 8 bit (4 channels)"},
    {kTargetFormatRgba64f, PF_FLOAT_RGBA64, ImageFormat::RGBA, ImageDataType::SIGNED_HALF, 4, "rgba64f",
     "uncompressed 16 bit float (4 channels)"},
    {kTargetFormatRgba128f, PF_FLOAT_RGBA128, ImageFormat::RGBA, ImageDataType::SIGNED_FLOAT, 4, "rgba128f",
     "uncompressed 32 bit float (4 channels)"},
};

// No row has id 0, so format 0 and any unknown id both give PF_UNKNOWN.
PixelFormat getTargetFormatPixelFormat(int32_t format)
{
    const TargetFormatInfo* row = findTargetFormat(format);
    return row != nullptr ? row->pixelFormat : PF_UNKNOWN;
}

const TextureArchitecture* findTextureArchitecture(int32_t id)
{
    // Compares the id field: architecture id 1 returns the "dds" row.
    for (const TextureArchitecture& row : textureArchitectures) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

const TargetFormatInfo* findTargetFormat(int32_t id)
{
    // Target-format ids start at 1, so id 3 is the row at index 2, "bc4".
    for (const TargetFormatInfo& row : targetFormats) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

SettingsFileState SettingsFileState::of(const std::string& path)
{
    SettingsFileState state;
    // Marks that the path was looked at, even when nothing turns out to be there.
    state.recorded = true;
    // The clock is read before the file's time is taken, so readAt never lags that time.
    state.readAt = getFileClockTime();
    // found is false when no regular file exists at the exact path; time is then left as
    // getExactFileTime leaves it.
    state.found = getExactFileTime(path, state.time);
    return state;
}
