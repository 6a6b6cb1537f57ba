// The preparation of one texture's loaded images (its sources, or its
// associated normal maps) into float images with complete mip chains and their
// companion planes: the normal-z plane of an "rg" normal map and the signed
// distance field.
//
// Per image, in order: checks, float conversion, the unpacking of an inlined
// mip strip, a full-resolution reference copy, the normal-z plane, the
// downscale, normalisation of level 0, the mip chain, alpha-coverage
// preservation and the distance field. Runs on the thread converting the
// texture; the per-texel passes split their rows over the processors with
// identical bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/prepare/mip_chain.h"
#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_descriptor.h"

struct PrepareSettings {
    // The images to prepare, one label (file name) each; splitting cubes and
    // arrays and assembling volumes rewrite both lists. The images stay owned
    // by the list.
    std::vector<LoadedImage>* images = nullptr;
    std::vector<std::string>* labels = nullptr;
    std::vector<float> mipmapAlphaBoostThresholds;  // empty: 0.5 with bilinear coverage
    // Per source image, an inlined mip strip (an index past the end counts as
    // false). The normal-map pass takes the same flags: normal map i is a strip
    // only when source i is one and the validation of the normal maps agrees.
    std::vector<bool> inlinedMipmaps;
    const DownscalePlan* downscalePlan = nullptr;  // null or no steps: no resampling
    TextureType textureType = TextureType::TYPE_2D;
    int32_t format = 0;                // target-format id
    std::string passLabel;             // goes after "Error" in messages comparing images
    uint32_t numMipmaps = 0;           // levels below level 0 to produce, already clamped
    float signedDistanceWidth = 0.0f;  // in texels; 0: no distance field
    bool flipped = false;              // loaded bottom row first
    bool normalMapPass = false;
    bool srgb = false;
    bool normalizeImage = false;    // level 0 of "rgb" normal maps
    bool normalizeMipmaps = false;  // generated levels of normal maps
    NormalMapFormat normalMapFormat = NormalMapFormat::RGB;
    bool roughnessRequested = false;
    bool mipmapAlphaBoost = false;
};

// Fills the empty set: one image per (split or assembled) loaded image, plus
// one distance field and one normal-z plane each when they are made. False
// after a logged error, with the set empty.
bool prepareTextureImages(PrepareSettings& settings, FloatImageSet& set);
