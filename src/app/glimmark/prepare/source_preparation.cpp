/*
 * Turns each loaded image into a float image with its mip chain and any companion planes.
 * prepareTextureImages guards the settings and empties the set on any failure. prepareAll finds
 * the strip flags and base widths, runs the checks that compare images, splits cubes and arrays
 * into faces or assembles a volume, then calls prepareImage for each image and appends its
 * results. Inside prepareImage, the level-0 reference copy is taken before resampling and later
 * feeds both alpha-coverage preservation and the distance plane. The normal-z plane is resampled
 * and mip-chained alongside the image, and its chain is built first.
 */
#include "app/glimmark/prepare/source_preparation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "app/glimmark/prepare/alpha_coverage.h"
#include "app/glimmark/prepare/distance_field.h"
#include "app/glimmark/prepare/normal_map.h"
#include "app/glimmark/prepare/source_validation.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"
#include "base/thread/parallel_for.h"

namespace {

constexpr uint64_t kValuesPerThread = uint64_t(1) << 16;

// Strip flags of the images as passed in. Only a 2D image can be a strip. The
// source pass takes the job's flags. A normal map is a strip when the
// validation of the normal maps finds it one and its source is a strip too: a
// plain normal map may stand beside a strip source, but a normal map of any
// other width beside a plain source is refused by its size, never cut to the
// strip's base width.
std::vector<bool> findStrips(const PrepareSettings& settings, const std::vector<LoadedImage>& images)
{
    // Defaults to true, so outside the normal-map pass only the source flags decide.
    std::vector<bool> ownStrips(images.size(), true);
    if (settings.normalMapPass) {
        // Only the detection: every level below the base is made again.
        int32_t anyCount = -1;
        // Only ownStrips is used from this call; its return value is ignored.
        validateMipmaps(settings.textureType, images, ExistingMipmaps::UNSET, anyCount, ownStrips);
    }
    std::vector<bool> strips(images.size(), false);
    for (size_t i = 0; i < images.size(); ++i) {
        const bool sourceStrip = i < settings.inlinedMipmaps.size() && settings.inlinedMipmaps[i];
        strips[i] = images[i].imageType == IMAGE_2D && sourceStrip && ownStrips[i];
    }
    return strips;
}

uint32_t baseWidthOf(const LoadedImage& image, bool strip)
{
    return strip ? getStripBaseWidth(image.width) : image.width;
}

bool anyValue(uint64_t count, const std::function<bool(uint64_t)>& test)
{
    std::atomic<bool> found{false};
    parallelFor(count, kValuesPerThread, [&](uint64_t begin, uint64_t end) {
        // Blocks that start or continue after a hit stop at their next check, so on a hit not
        // every value is tested.
        for (uint64_t i = begin; i < end && !found.load(std::memory_order_relaxed); ++i) {
            if (test(i)) {
                found.store(true, std::memory_order_relaxed);
                // Leaves only this block's loop; other blocks end through the flag.
                return;
            }
        }
    });
    return found.load();
}

bool hasNegativeValue(const FloatImage& image)
{
    const float* data = image.data.get();
    // Scans every float of every level and channel, alpha included.
    return anyValue(getFloatCount(image), [data](uint64_t i) { return data[i] < 0.0f; });
}

// Every alpha of level 0 is exactly 1.0 (a NaN is not).
bool hasTrivialAlpha(const FloatImage& image)
{
    const float* data = image.data.get();
    const uint64_t texels = mipLevelTexelCount(image.width, image.height, image.depth, 0);
    // Runs after expandToRGBA, so alpha is always component 3. The negated comparison makes a NaN
    // alpha count as non-trivial.
    return !anyValue(texels, [data](uint64_t t) { return !(data[4 * t + 3] == 1.0f); });
}

// Replaces the strip in image (four channels, no levels) by the chain of its
// levels 0 to `levels`: level k, (baseWidth >> k) x (height >> k), stands right
// of level k - 1, aligned to the strip's top edge, or with flipped to its
// bottom edge.
bool unpackStrip(FloatImage& image, uint32_t baseWidth, uint32_t levels, bool flipped, const std::string& label)
{
    const uint32_t stripWidth = image.width;
    const uint32_t height = image.height;
    uint64_t column = 0;
    for (uint32_t k = 0; k <= levels; ++k) {
        // A shift by 32 or more is undefined, so such levels are treated as width 0 and rejected.
        const uint32_t levelWidth = k < 32 ? baseWidth >> k : 0;
        const uint32_t levelHeight = k < 32 ? height >> k : 0;
        // Every level is checked before anything is allocated. For example, baseWidth 8 with 3
        // levels needs widths 8 + 4 + 2 + 1 = 15, so the strip must be at least 15 texels wide.
        if (levelWidth == 0 || levelHeight == 0 || column + levelWidth > stripWidth) {
            Log::getInstance().error(
                "Error: Image with inlined mipmaps does not hold %u levels below its base "
                "level. (%s)\n",
                levels, label.c_str());
            return false;
        }
        column += levelWidth;
    }
    // The saturating multiply keeps an oversized count from wrapping to a small allocation.
    std::unique_ptr<float[]> chain = allocateFloats(mulSaturated(mipChainTexelCount(baseWidth, height, 1, levels), 4));
    if (!chain)
        return false;

    const uint64_t stripRow = uint64_t(stripWidth) * 4;
    column = 0;
    for (uint32_t k = 0; k <= levels; ++k) {
        const uint32_t levelWidth = baseWidth >> k;
        const uint32_t levelHeight = height >> k;
        // When flipped, levels sit on the bottom edge; for example, with height 8, level 1 (height
        // 4) starts at row 4.
        const uint64_t firstRow = flipped ? height - levelHeight : 0;
        // The chain stores its levels one after another, each with packed rows.
        float* out = chain.get() + mipLevelTexelOffset(baseWidth, height, 1, k) * 4;
        const float* in = image.data.get() + firstRow * stripRow + column * 4;
        for (uint64_t y = 0; y < levelHeight; ++y)
            std::memcpy(out + y * levelWidth * 4, in + y * stripRow, size_t(levelWidth) * 4 * sizeof(float));
        column += levelWidth;
    }
    // Drops the strip buffer; height stays the strip's height, which is also level 0's height.
    image.data = std::move(chain);
    image.width = baseWidth;
    image.mipCount = levels;
    return true;
}

// Level 0 of image alone, with the image's fields: the full-resolution
// reference taken before any resampling.
std::unique_ptr<FloatImage> copyLevelZero(const FloatImage& image)
{
    // Only level 0 is copied, even when the image already has levels.
    std::unique_ptr<FloatImage> copy = createFloatImage(image.width, image.height, image.depth, 0, image.channels);
    if (!copy)
        return nullptr;
    copy->unormSource = image.unormSource;
    copy->bgrOrder = image.bgrOrder;
    const uint64_t count = getFloatCount(*copy);
    copyFloats(copy->data.get(), image.data.get(), count);
    return copy;
}

// The full-resolution distance plane of the reference: the signed distances of
// its coverage channel, mapped with width W to 1 - (W + d) / 2W.
std::unique_ptr<FloatImage> makeDistancePlane(const FloatImage& reference, uint32_t channel, float width)
{
    std::unique_ptr<FloatImage> plane = createFloatImage(reference.width, reference.height, 1, 0, 1);
    if (!plane)
        return nullptr;
    // Marks the plane as holding packed 0..1 values.
    plane->unormSource = 1;
    const uint64_t texels = getFloatCount(*plane);
    const std::unique_ptr<float[]> coverage =
        extractChannel(reference.data.get(), reference.width, reference.height, 4, channel);
    if (!coverage)
        return nullptr;
    computeSignedDistances(coverage.get(), reference.width, reference.height, plane->data.get());

    float* values = plane->data.get();
    const float twiceWidth = 2.0f * width;
    parallelFor(texels, kValuesPerThread, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            values[i] = 1.0f - (width + values[i]) / twiceWidth;
    });
    return plane;
}

// The up-front size check: the largest float chain this image will need, so
// that nothing is allocated for an image that cannot be prepared.
bool checkPreparedSize(const PrepareSettings& settings, const LoadedImage& image, uint32_t baseWidth,
                       const std::string& label)
{
    // A depth of 0 counts as one slice.
    const uint32_t depth = std::max<uint32_t>(1, image.depth);
    uint32_t levels = std::max(image.mipCount, settings.numMipmaps);
    // The normal-map pass builds levels down to four texels, which can be more than numMipmaps.
    if (settings.normalMapPass)
        levels = std::max(levels, countHalvingsAboveFour(baseWidth, image.height));
    const uint64_t loaded = mipChainTexelCount(image.width, image.height, depth, image.mipCount);
    const uint64_t built = mipChainTexelCount(baseWidth, image.height, depth, levels);
    // Checks the larger of the loaded chain and the built chain, at four channels each.
    return checkFloatCount(mulSaturated(std::max(loaded, built), 4), label);
}

// One image's results; distanceField and normalZ stay null when they are not made.
struct PreparedImage {
    std::unique_ptr<FloatImage> image;
    std::unique_ptr<FloatImage> distanceField;
    std::unique_ptr<FloatImage> normalZ;
};

// Steps 4.1 to 4.17 for one image. Answers false after a logged error that ends
// the preparation; a bc6 refusal only sets bc6Refused and lets the image finish.
bool prepareImage(const PrepareSettings& settings, const LoadedImage& image, const std::string& label, bool strip,
                  PreparedImage& prepared, bool& bc6Refused)
{
    Log& log = Log::getInstance();
    const uint32_t baseWidth = baseWidthOf(image, strip);
    if (settings.numMipmaps >= 1 && !(isPowerOfTwo(baseWidth) && isPowerOfTwo(image.height))) {
        log.error("Error: Dimensions must be power of two when mipmaps are present or to be created. (%s)\n",
                  label.c_str());
        return false;
    }
    if (!checkPixelFormat(image, label) || !checkDataType(image, label) ||
        !checkDistanceField(image, label, settings.textureType, settings.signedDistanceWidth))
        return false;
    if (settings.mipmapAlphaBoost && settings.textureType == TextureType::TYPE_3D) {
        log.error("Error: Distance field computation is not supported for 3d textures. (%s)\n", label.c_str());
        return false;
    }
    if (!checkPreparedSize(settings, image, baseWidth, label))
        return false;

    std::unique_ptr<FloatImage> f = toFloatImage(image, settings.srgb);
    if (!f)
        return false;
    // A strip counts as having levels even when mipCount is 0.
    const bool hasExistingLevels = image.mipCount > 0 || strip;
    // The coverage channel: the only channel of a one-channel source, otherwise alpha.
    const uint32_t planeChannel = image.channels == 1 ? 0 : 3;

    if (settings.format == kTargetFormatBc6 && hasNegativeValue(*f)) {
        log.error("Error: Input image for unsigned BC6 target contains negative float values (%s)\n", label.c_str());
        // The image still finishes and is stored; prepareAll stops right after appending it.
        bc6Refused = true;
    }
    if (!expandToRGBA(*f))
        return false;

    if (image.mipCount == 0 && strip) {
        // The normal-map pass regenerates every level from level 0.
        const uint32_t levels = settings.normalMapPass ? 0 : settings.numMipmaps;
        if (!unpackStrip(*f, baseWidth, levels, settings.flipped, label))
            return false;
    }

    const bool integerSource =
        image.dataType == ImageDataType::UNSIGNED_BYTE || image.dataType == ImageDataType::UNSIGNED_SHORT;
    if (image.channels == 4 && integerSource && hasTrivialAlpha(*f))
        log.warning("Warning: Image has four channels but alpha is trivial (%s)\n", label.c_str());

    const float distanceWidth = settings.signedDistanceWidth;
    std::unique_ptr<FloatImage> reference;
    if (distanceWidth > 0.0f || settings.mipmapAlphaBoost) {
        // Taken before any resampling, so coverage and distances refer to full resolution.
        reference = copyLevelZero(*f);
        if (!reference)
            return false;
    }

    std::unique_ptr<FloatImage> z;
    if (settings.normalMapFormat != NormalMapFormat::RGB &&
        (settings.normalizeMipmaps || settings.roughnessRequested)) {
        z = computeNormalZ(*f, settings.normalMapFormat);
        // For "rg", a null plane means a logged failure. For other non-RGB formats a null plane is
        // expected and preparation continues.
        if (!z && settings.normalMapFormat == NormalMapFormat::RG)
            return false;
    }

    const DownscalePlan* plan = settings.downscalePlan;
    // Volumes are never resampled.
    if (settings.textureType != TextureType::TYPE_3D && plan && !plan->widths.empty()) {
        if (!resampleMipChain(*f, *plan))
            return false;
        // The z plane follows the same plan, so its levels keep the image's sizes.
        if (z && !resampleMipChain(*z, *plan))
            return false;
    }

    // Only level 0, and only "rgb" maps; "rg" vectors are rescaled during the chain build with
    // their z.
    if (settings.normalizeImage && settings.normalMapFormat == NormalMapFormat::RGB)
        normalizeNormals(f->data.get(), mipLevelTexelCount(f->width, f->height, f->depth, 0), f->unormSource != 0,
                         NormalMapFormat::RGB, nullptr);

    // Existing levels are kept, except in the normal-map pass, which rebuilds them all.
    if (settings.normalMapPass || !hasExistingLevels) {
        const uint32_t levels =
            settings.normalMapPass ? countHalvingsAboveFour(f->width, f->height) : settings.numMipmaps;
        // The z chain must exist before the image's chain is renormalised level by level against
        // it.
        if (z && !buildMipChain(*z, levels))
            return false;
        if (!buildMipChain(*f, levels, settings.normalizeMipmaps, settings.normalMapFormat, z.get()))
            return false;
    }

    if (settings.mipmapAlphaBoost)
        preserveAlphaCoverage(*f, *reference, planeChannel, settings.mipmapAlphaBoostThresholds);

    std::unique_ptr<FloatImage> field;
    if (distanceWidth > 0.0f) {
        std::unique_ptr<FloatImage> plane;
        // With existing levels and no alpha boost, no plane is made, and null is passed on.
        if (!hasExistingLevels || settings.mipmapAlphaBoost) {
            plane = makeDistancePlane(*reference, planeChannel, distanceWidth);
            if (!plane)
                return false;
        }
        field = buildDistanceFieldMips(*f, *reference, plane ? plane->data.get() : nullptr, distanceWidth, planeChannel,
                                       hasExistingLevels);
        if (!field)
            return false;
        if (settings.mipmapAlphaBoost)
            preserveAlphaCoverage(*field, *plane, 0, settings.mipmapAlphaBoostThresholds);
    }

    prepared.image = std::move(f);
    prepared.distanceField = std::move(field);
    prepared.normalZ = std::move(z);
    return true;
}

bool prepareAll(PrepareSettings& settings, FloatImageSet& set)
{
    std::vector<LoadedImage>& images = *settings.images;
    std::vector<std::string>& labels = *settings.labels;
    // Each image gets a label slot; any missing labels become empty strings.
    labels.resize(images.size());
    if (images.empty())
        return true;

    std::vector<bool> strips = findStrips(settings, images);
    std::vector<uint32_t> baseWidths(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        baseWidths[i] = baseWidthOf(images[i], strips[i]);
    if (!checkSourcesConsistent(images, baseWidths, settings.passLabel))
        return false;
    for (size_t i = 0; i < images.size(); ++i)
        if (!checkImageSize(images[i], labels[i]))
            return false;
    if (settings.mipmapAlphaBoost && !checkAlphaCoverageThresholds(settings.mipmapAlphaBoostThresholds))
        return false;

    const ImageType firstType = images[0].imageType;
    if (firstType == IMAGE_CUBE || firstType == IMAGE_2D_ARRAY) {
        if (!splitIntoFaces(images, labels))
            return false;
        // Splitting rewrites the image list, so the old per-image strip flags no longer line up.
        strips.assign(images.size(), false);  // faces and layers are never strips
    }
    if (settings.textureType == TextureType::TYPE_3D && images[0].imageType == IMAGE_2D) {
        if (!assemble3dTexture(images, labels, settings.passLabel))
            return false;
        strips.assign(images.size(), false);
    }

    for (size_t i = 0; i < images.size(); ++i) {
        PreparedImage prepared;
        bool bc6Refused = false;
        if (!prepareImage(settings, images[i], labels[i], strips[i], prepared, bc6Refused))
            return false;
        // Each image is always appended, but the distance-field and normal-z lists only grow when
        // a plane was made, so they can be shorter than images.
        set.images.push_back(std::move(prepared.image));
        if (prepared.distanceField)
            set.distanceFields.push_back(std::move(prepared.distanceField));
        if (prepared.normalZ)
            set.normalZ.push_back(std::move(prepared.normalZ));
        // Checked after appending, so the refused image's results are stored before the set is
        // cleared.
        if (bc6Refused)
            return false;
    }
    return true;
}

}  // namespace

bool prepareTextureImages(PrepareSettings& settings, FloatImageSet& set)
{
    if (!settings.images || !settings.labels) {
        Log::getInstance().error("Internal Error: No images to prepare.\n");
        set.clear();
        return false;
    }
    const bool prepared = prepareAll(settings, set);
    // On failure, the set never keeps partial results.
    if (!prepared)
        set.clear();
    return prepared;
}
