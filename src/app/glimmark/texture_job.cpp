/*
 * Defines the constant tables of output container types and target formats, each row keyed by an
 * id, and two lookups that scan them in table order. Each lookup returns a pointer to the first
 * row with the given id, or nullptr when none matches.
 */
#include "app/glimmark/texture_job.h"

// id  extension  name    description
const TextureArchitecture textureArchitectures[kTextureArchitectureCount] = {
    {0, ".ast", "astc", "ASTC texture format"},
    {1, ".dds", "dds", "DDS texture format"},
};

// id  channels  name  description
const TargetFormatInfo targetFormats[kTargetFormatCount] = {
    {1, 3, "bc1", "compressed (3 channels)"},
    {2, 4, "bc3", "compressed (BC1 + BC4, 4 channels)"},
    {3, 1, "bc4", "compressed (1 channel)"},
    {4, 1, "bc4s", "compressed (1 channel), decoded into signed"},
    {5, 2, "bc5", "compressed (2 x BC4, 2 channels)"},
    {6, 2, "bc5s", "compressed (2 x BC4, 2 channels), decoded into signed"},
    {7, 3, "bc6", "compressed HDR (3 channels)"},
    {8, 0, "bc7", "compressed high quality (3 or 4 channels)"},
    {9, 1, "r8", "uncompressed 8 bit (1 channel)"},
    {10, 2, "rg16", "uncompressed 8 bit (2 channels)"},
    {11, 3, "rgb24", "uncompressed 8 bit (3 channels)"},
    {12, 3, "bgr24", "uncompressed 8 bit (3 channels)"},
    {13, 4, "rgba32", "uncompressed 8 bit (4 channels)"},
    {14, 4, "bgra32", "uncompressed 8 bit (4 channels)"},
    {15, 4, "rgba64f", "uncompressed 16 bit float (4 channels)"},
    {16, 4, "rgba128f", "uncompressed 32 bit float (4 channels)"},
};

// Linear scan; the table is a constant global, so the returned pointer stays valid for the whole
// run.
const TextureArchitecture* findTextureArchitecture(int32_t id)
{
    for (const TextureArchitecture& row : textureArchitectures) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

// Same scan over targetFormats. The bc7 row carries a channel count of 0, matching its
// 3-or-4-channel description.
const TargetFormatInfo* findTargetFormat(int32_t id)
{
    for (const TargetFormatInfo& row : targetFormats) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}
