// Checks of a texture's loaded source images (and normal maps) against each
// other and against the job, before any texel is converted. Each check logs
// one error and answers false at the first problem it finds; nothing here
// changes an image. validateMipmaps also writes its findings into the job's
// mip count and inlined-strip flags.
//
// An inlined mip strip is one 2D image holding a base level B texels wide (a
// power of two) and its mip levels side by side: level k, B >> k wide, stands
// right of level k - 1, every level aligned to the strip's height H. Its width
// B + B/2 + ... is never a power of two; levels under 4 texels wide do not
// count as mip levels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/glimmark/job/texture_job.h"
#include "base/2d/image_descriptor.h"

// A 2D array is one array image or several 2D images, a volume one 3D image or
// several 2D slices, a cube one cube image or six 2D faces; normal maps, one per
// source, must have their source's image type.
bool validateTextureType(TextureType textureType, const std::vector<LoadedImage>& sources,
                         const std::vector<LoadedImage>& normalMaps);

// numMipmaps: -1
// for as many as possible; clamped to the halvings of the first source's
// shorter side above 4. inlinedMipmaps is rebuilt, one flag per source.
bool validateMipmaps(TextureType textureType, const std::vector<LoadedImage>& sources,
                     ExistingMipmaps hasExistingMipmaps, int32_t& numMipmaps, std::vector<bool>& inlinedMipmaps);

// How many of the levelCount strip levels right of the base hold data: the
// bands from the smallest level up that hold nothing but the image's last
// texel are padding. At least 1; 0 when the data is shorter than the image.
uint32_t countInlinedMipmaps(const LoadedImage& image, uint32_t baseWidth, uint32_t levelCount);

// The mip levels (of 4 texels or wider) that a strip of this width holds; 0
// when the width is a power of two or holds no such level, -1 when no strip
// has this width (0 included).
int32_t getInlinedMipLevels(uint32_t width);

// The base width of an image of this width flagged as a strip: the largest
// power of two below a width that is not one itself, else the width.
uint32_t getStripBaseWidth(uint32_t width);

// How often the shorter side can be halved while it is above 4: the most mip
// levels below level 0 (256 gives 6, 5 gives 1, 4 gives 0).
uint32_t countHalvingsAboveFour(uint32_t width, uint32_t height);

// A non-zero power of two.
inline bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// widths: one per image, a strip's base width in place of its width.
// passLabel goes after "Error" in the messages.
bool checkSourcesConsistent(const std::vector<LoadedImage>& images, const std::vector<uint32_t>& widths,
                            const std::string& passLabel);

// No zero width or height, no volume without slices, no array without layers.
bool checkImageSize(const LoadedImage& image, const std::string& label);

// An uncompressed component order (R to BGRA) with as many channels as it names.
bool checkPixelFormat(const LoadedImage& image, const std::string& label);

// No signed integers, no unsigned floats.
bool checkDataType(const LoadedImage& image, const std::string& label);

// width 0 means no distance field and passes; otherwise a finite positive
// width on a one- or four-channel image of a texture that is not 3D.
bool checkDistanceField(const LoadedImage& image, const std::string& label, TextureType textureType, float width);
