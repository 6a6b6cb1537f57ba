/*
 * Checks loaded source images before any texel is converted. validateTextureType matches the count
 * and image types of the sources against the requested texture type. validateMipmaps decides, per
 * source, whether mip levels come attached, inlined in a strip or not at all, and the check*
 * functions test one image or compare a set with its first member. Strip detection takes three
 * steps: getStripBaseWidth finds the base width, getInlinedMipLevels finds how many levels that
 * width can hold, and countInlinedMipmaps scans the texels to see how many are filled. Every check
 * logs through the shared Log instance and stops at its first failure.
 */
#include "app/glimmark/prepare/source_validation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/2d/image_util.h"
#include "base/bytes/size_math.h"
#include "base/log/log.h"

namespace {

// Only feeds the error messages below; a value outside the four cases prints as "unknown".
const char* textureTypeName(TextureType textureType)
{
    switch (textureType) {
    case TextureType::TYPE_2D: return "2d";
    case TextureType::TYPE_2D_ARRAY: return "array";
    case TextureType::TYPE_3D: return "3d";
    case TextureType::CUBE: return "cube";
    default: return "unknown";
    }
}

// Maps a requested texture type to the one image type that may supply it alone; an unlisted
// request matches nothing, so a single source then fails the check at the second single-source
// test.
bool isExpectedImageType(TextureType textureType, ImageType imageType)
{
    switch (textureType) {
    case TextureType::TYPE_2D: return imageType == IMAGE_2D;
    case TextureType::TYPE_2D_ARRAY: return imageType == IMAGE_2D_ARRAY;
    case TextureType::TYPE_3D: return imageType == IMAGE_3D;
    case TextureType::CUBE: return imageType == IMAGE_CUBE;
    default: return false;
    }
}

// Bytes of one component; 0 for UNKNOWN, which the size utility would report
// as a failed precondition: an unknown type is refused quietly here.
uint32_t componentSize(ImageDataType type)
{
    return type == ImageDataType::UNKNOWN ? 0 : ImageUtil::getTypeMemorySize(type);
}

}  // namespace

bool validateTextureType(TextureType textureType, const std::vector<LoadedImage>& sources,
                         const std::vector<LoadedImage>& normalMaps)
{
    Log& log = Log::getInstance();
    const size_t n = sources.size();
    const char* name = textureTypeName(textureType);
    // Tested first, so several non-2D sources get this message rather than a count message. With
    // no sources at all every test below is skipped and the call passes.
    if (n > 1 && std::any_of(sources.begin(), sources.end(),
                             [](const LoadedImage& image) { return image.imageType != IMAGE_2D; })) {
        log.error("Error: Multiple source images were specified but not all of them are of type 2d.\n");
        return false;
    }
    if (textureType == TextureType::TYPE_2D && n > 1) {
        log.error("Error: Texture of type 2d requested but multiple source images were specified.\n");
        return false;
    }
    if (textureType == TextureType::TYPE_2D && n == 1 && sources[0].imageType != IMAGE_2D) {
        log.error("Error: Texture of type 2d requested but source image is not of type 2d.\n");
        return false;
    }
    // A lone 2D image can only make a 2D texture; building any other type needs several 2D images
    // or one image of the matching type.
    if (textureType != TextureType::TYPE_2D && n == 1 && sources[0].imageType == IMAGE_2D) {
        log.error("Error: Texture of type %s requested but only one source image of type 2d was specified.\n", name);
        return false;
    }
    if (textureType != TextureType::TYPE_2D && n == 1 && !isExpectedImageType(textureType, sources[0].imageType)) {
        log.error("Error: Texture of type %s requested but single source image is not of type %s.\n", name, name);
        return false;
    }
    // Arrays and volumes accept any count above one; only a cube fixes the count of its 2D faces,
    // at six.
    if (textureType == TextureType::CUBE && n > 1 && n != 6) {
        log.error("Error: Texture of type cube requested but source image count != 6.\n");
        return false;
    }
    // Normal maps are compared pair by pair only when there is exactly one per source; any other
    // count of normal maps passes this check.
    if (normalMaps.size() == n) {
        for (size_t i = 0; i < n; ++i) {
            if (normalMaps[i].imageType != sources[i].imageType) {
                log.error("Error: Source image and associated normal map image have different image type.\n");
                return false;
            }
        }
    }
    return true;
}

int32_t getInlinedMipLevels(uint32_t width)
{
    if (width == 0)
        return -1;  // no strip is empty; also keeps the walk below from stalling
    if (isPowerOfTwo(width))
        return 0;
    // Worked example, width 511: base 256, then 128, 64, 32, 16, 8, 4, 2 and 1 are added until
    // total is 511 with levels 8. The last level is 1 wide, so the loop below drops levels until
    // it reaches 4 texels, giving 6. Width 300 gives -1: 256 + 128 overshoots it.
    const uint64_t base = getStripBaseWidth(width);
    uint64_t total = base;
    uint64_t next = base >> 1;
    int32_t levels = 0;
    // 64-bit sums, so a width near the top of the 32-bit range cannot wrap the running total.
    while (total < width) {
        if (next == 0)
            return -1;
        total += next;
        next >>= 1;
        ++levels;
    }
    if (total > width)
        return -1;
    // The last level is base >> levels wide (at least 1): levels under 4 texels do not count.
    for (uint64_t last = base >> levels; last < 4; last <<= 1)
        --levels;
    return std::max(levels, -1);
}

uint32_t countHalvingsAboveFour(uint32_t width, uint32_t height)
{
    // Integer halving rounds down, so a side of 5 halves once to 2 and then stops.
    uint32_t side = std::min(width, height);
    uint32_t halvings = 0;
    while (side > 4) {
        side >>= 1;
        ++halvings;
    }
    return halvings;
}

uint32_t getStripBaseWidth(uint32_t width)
{
    if (width == 0 || isPowerOfTwo(width))
        return width;
    // Doubling in 64 bits keeps the step past 2^31 from wrapping to 0. Example: 384 stops the loop
    // at 512, which shifts back to 256.
    uint64_t next = 1;
    while (next <= width)
        next <<= 1;
    return uint32_t(next >> 1);
}

uint32_t countInlinedMipmaps(const LoadedImage& image, uint32_t baseWidth, uint32_t levelCount)
{
    // Bytes per texel; an UNKNOWN data type gives 0 and the call then answers 0.
    const uint64_t texelSize = uint64_t(componentSize(image.dataType)) * image.channels;
    // Saturating products, so huge dimensions end up larger than dataSize and are refused instead
    // of wrapping to a small size.
    const uint64_t rowBytes = mulSaturated(image.width, texelSize);
    const uint64_t bytes = mulSaturated(rowBytes, image.height);
    if (texelSize == 0 || bytes == 0 || !image.data || bytes > image.dataSize)
        return 0;
    const uint8_t* data = image.data.get();
    // The bottom-right texel of the image, which lies in the band right of the last level; padding
    // is recognised by equality with it.
    const uint8_t* reference = data + bytes - texelSize;

    // Walks from the smallest level toward level 1; the first band holding a texel unlike the
    // reference gives the answer. Capping at 31 keeps every shift of the 32-bit base width below
    // 32. Example: base 256, level 6 starts at 256 + 128 + 64 + 32 + 16 + 8 = 504 and is 4 wide.
    for (uint32_t level = std::min<uint32_t>(levelCount, 31); level >= 1; --level) {
        uint64_t start = 0;  // the widths of levels 0 to level - 1
        for (uint32_t i = 0; i < level; ++i)
            start += baseWidth >> i;
        // A level starting at or past the image's right edge has no texels to test.
        if (start >= image.width)
            continue;
        // The band is cut at the image's right edge in case the last level does not fit entirely.
        const uint64_t bandWidth = std::min<uint64_t>(baseWidth >> level, image.width - start);
        for (uint64_t y = 0; y < image.height; ++y) {
            const uint8_t* row = data + y * rowBytes + start * texelSize;
            for (uint64_t x = 0; x < bandWidth; ++x) {
                if (std::memcmp(row + x * texelSize, reference, size_t(texelSize)) != 0)
                    return level;
            }
        }
    }
    // Every band matched the reference: the strip still counts as holding one level.
    return 1;
}

bool validateMipmaps(TextureType textureType, const std::vector<LoadedImage>& sources,
                     ExistingMipmaps hasExistingMipmaps, int32_t& numMipmaps, std::vector<bool>& inlinedMipmaps)
{
    Log& log = Log::getInstance();
    const size_t n = sources.size();
    // Both outputs are reset at entry, so a source that is never marked stays false even when the
    // call fails.
    inlinedMipmaps.assign(n, false);
    std::vector<uint32_t> stripCounts(n, 0);

    if (hasExistingMipmaps == ExistingMipmaps::YES && textureType == TextureType::TYPE_3D) {
        log.error("Error: Inlined mipmaps can not be used for constructing 3d texture mipmaps.\n");
        return false;
    }
    // Detection runs when strips are declared, or when nothing is declared and the texture is not
    // 3D; for any other setting the counts stay 0 and no source is flagged.
    if (hasExistingMipmaps == ExistingMipmaps::YES ||
        (hasExistingMipmaps == ExistingMipmaps::UNSET && textureType != TextureType::TYPE_3D)) {
        bool invalid = false;
        bool differing = false;
        bool anyNonStrip = false;
        bool anyStrip = false;
        uint32_t firstCount = 0;
        for (size_t i = 0; i < n; ++i) {
            const LoadedImage& source = sources[i];
            // Attached mips rule out a strip; with strips declared the two are a conflict.
            if (source.mipCount > 0) {
                if (hasExistingMipmaps == ExistingMipmaps::YES) {
                    log.error(
                        "Error: Conflicting mipmap information: inlined mipmaps specified but source image "
                        "has attached mipmaps.\n");
                    return false;
                }
                anyNonStrip = true;
                continue;
            }
            // Only a 2D image can be a strip: the faces and layers of cubes and
            // arrays are never unpacked.
            const int32_t levels = source.imageType == IMAGE_2D ? getInlinedMipLevels(source.width) : 0;
            if (levels < 0) {
                invalid = true;
                continue;
            }
            // Levels of 0 (a power-of-two width or a non-2D image) skip the scan and make the
            // source a non-strip.
            const uint32_t count =
                levels > 0 ? countInlinedMipmaps(source, getStripBaseWidth(source.width), uint32_t(levels)) : 0;
            if (count == 0) {
                anyNonStrip = true;
                continue;
            }
            stripCounts[i] = count;
            // Each strip's count is compared with the first strip's count only, so differing stays
            // set once any strip disagrees.
            if (anyStrip && count != firstCount)
                differing = true;
            if (!anyStrip)
                firstCount = count;
            anyStrip = true;
        }
        // Declared strips are refused on a bad width, on counts that disagree, or when no source
        // is a strip; a set with at least one strip passes even if other sources are non-strips.
        if (hasExistingMipmaps == ExistingMipmaps::YES) {
            if (invalid) {
                log.error("Error: Source image with inlined mipmaps has invalid dimensions.\n");
                return false;
            }
            if (differing) {
                log.error("Error: The source images have different number of inlined mipmaps.\n");
                return false;
            }
            if (!anyStrip && anyNonStrip) {
                log.error("Error: Source image with no inlined mipmaps is marked as having inlined mipmaps.\n");
                return false;
            }
        } else if (invalid || differing) {
            // Undeclared: one impossible width or one disagreement drops detection for every
            // source, so all of them are treated as plain images.
            std::fill(stripCounts.begin(), stripCounts.end(), 0);
        }
    }

    for (size_t i = 0; i < n; ++i) {
        const int64_t attached = sources[i].mipCount;
        if (attached > 0) {
            // An attached count must equal an explicit request; a request of -1 is left for the
            // clamp at the end.
            if (numMipmaps != -1 && numMipmaps != attached) {
                log.error(
                    "Error: Number of specified mipmaps does not match the number of attached mipmaps "
                    "found.\n");
                return false;
            }
        } else if (stripCounts[i] > 0) {
            // A request below the strip's count is accepted; above it is refused, since missing
            // levels would have to be generated.
            if (numMipmaps != -1 && int64_t(numMipmaps) > int64_t(stripCounts[i])) {
                log.error(
                    "Error: Number of requested mipmaps > number of provided inlined mipmaps > 0 (partial "
                    "mipmap generation not supported).\n");
                return false;
            }
            // The first strip sets the count, and later strips are then held to it by the test
            // above.
            if (numMipmaps == -1)
                numMipmaps = int32_t(stripCounts[i]);
            inlinedMipmaps[i] = true;
        }
    }

    if (n > 0) {
        // Clamps to the first source's stored size. Example: 256 x 128 gives 5 halvings (128 down
        // to 4), so a request of 8 or of -1 both end as 5.
        const int32_t halvings = int32_t(countHalvingsAboveFour(sources[0].width, sources[0].height));
        numMipmaps = numMipmaps == -1 ? halvings : std::min(numMipmaps, halvings);
    }
    return true;
}

bool checkSourcesConsistent(const std::vector<LoadedImage>& images, const std::vector<uint32_t>& widths,
                            const std::string& passLabel)
{
    if (images.size() < 2)
        return true;
    Log& log = Log::getInstance();
    const char* pass = passLabel.c_str();
    // Falls back to the image's own width for any index past the end of widths, so a shorter
    // widths vector only covers its first images.
    const auto widthOf = [&](size_t i) { return i < widths.size() ? widths[i] : images[i].width; };
    const LoadedImage& first = images[0];
    for (size_t i = 1; i < images.size(); ++i) {
        const LoadedImage& image = images[i];
        // Each image is compared with the first, never with its neighbour; the first mismatch
        // found decides the message.
        if (widthOf(i) != widthOf(0) || image.height != first.height) {
            log.error("Error%s: The source images have different dimensions.\n", pass);
            return false;
        }
        if (image.channels != first.channels) {
            log.error("Error%s: The source images have different number of channels.\n", pass);
            return false;
        }
        if (image.dataType != first.dataType) {
            log.error("Error%s: The source images have different input data type.\n", pass);
            return false;
        }
        if (image.mipCount != first.mipCount) {
            log.error("Error%s: The source images have different number of mipmaps.\n", pass);
            return false;
        }
    }
    return true;
}

bool checkImageSize(const LoadedImage& image, const std::string& label)
{
    // Depth matters only for volumes and layers only for arrays; a 2D image with depth 0 passes.
    const bool empty = image.width == 0 || image.height == 0 || (image.imageType == IMAGE_3D && image.depth == 0) ||
                       (image.imageType == IMAGE_2D_ARRAY && image.layers == 0);
    if (!empty)
        return true;
    Log::getInstance().error("Error: Input image has zero size: %u x %u x %u texels, %u layers. (%s)\n", image.width,
                             image.height, image.depth, image.layers, label.c_str());
    return false;
}

bool checkPixelFormat(const LoadedImage& image, const std::string& label)
{
    Log& log = Log::getInstance();
    const uint32_t format = uint32_t(image.format);
    // A component count of 0 marks a format that is compressed or not recognised; both fall
    // through to the two refusals below.
    if (const uint32_t components = getFormatComponents(image.format)) {
        // The channel count sizes every read of the data: it must be the one the format names,
        // except for grey with alpha, which the PNG reader describes as RGB with two channels.
        const bool greyWithAlpha = image.format == ImageFormat::RGB && image.channels == 2;
        if (image.channels != components && !greyWithAlpha) {
            log.error("Error: Input image has %u channels but its pixel format %s has %u. (%s)\n", image.channels,
                      getImageFormatName(image.format), components, label.c_str());
            return false;
        }
        return true;
    }
    // Takes every enum value from BC1 through BC7 in declaration order as a block-compressed
    // format.
    if (format >= uint32_t(ImageFormat::BC1) && format <= uint32_t(ImageFormat::BC7)) {
        log.error("Error: Input image has compressed pixel format (BCx).\n");
        return false;
    }
    log.error("Error: Input image has invalid pixel format: %d (%s).\n", int(format), label.c_str());
    return false;
}

bool checkDataType(const LoadedImage& image, const std::string& label)
{
    switch (image.dataType) {
    case ImageDataType::SIGNED_BYTE:
    case ImageDataType::SIGNED_SHORT:
        Log::getInstance().error("Error: Input images with signed integer data type are not supported. (%s)\n",
                                 label.c_str());
        return false;
    case ImageDataType::UNSIGNED_HALF:
    case ImageDataType::UNSIGNED_FLOAT:
        Log::getInstance().error("Error: Input images with unsigned float data type are not supported. (%s)\n",
                                 label.c_str());
        return false;
    // Every other type passes, UNKNOWN included.
    default: return true;
    }
}

bool checkDistanceField(const LoadedImage& image, const std::string& label, TextureType textureType, float width)
{
    // Zero passes before the sign test. NaN gets past the < 0 test but fails isfinite, while
    // negative infinity is caught by < 0.
    if (width == 0.0f)
        return true;
    Log& log = Log::getInstance();
    if (width < 0.0f) {
        log.error("Error: Distance field computation requires a positive value. (%s)\n", label.c_str());
        return false;
    }
    if (!std::isfinite(width)) {
        log.error("Error: Distance field width must be a finite number. (%s)\n", label.c_str());
        return false;
    }
    // Only two and three channels are refused; other counts are left to checkPixelFormat.
    if (image.channels == 2 || image.channels == 3) {
        log.error("Error: Distance field computation requires one or four channels to be present. (%s)\n",
                  label.c_str());
        return false;
    }
    if (textureType == TextureType::TYPE_3D) {
        log.error("Error: Distance field computation is not supported for 3d textures. (%s)\n", label.c_str());
        return false;
    }
    return true;
}
