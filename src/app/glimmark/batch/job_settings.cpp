/*
 * Completes batch jobs in two stages: settings taken from a texture's existing DDS file, then the
 * options given on the command line. extractMetadataFromDds derives the DDS path from the job's
 * target, records that file's state and hands the loaded image to readJobFromDds. readJobFromDds
 * checks every source's height against the DDS before copying mip count, format, texture type and
 * downscale factor into the job. applyCommandLineOverrides then writes each given option over each
 * job, using the helpers below to tell given values from the "not given" markers that
 * ConversionOptions starts with.
 */
#include "app/glimmark/batch/job_settings.h"

#include <cfloat>
#include <string>

#include "app/glimmark/batch/conversion_options.h"
#include "base/2d/image_file.h"
#include "base/2d/image_util.h"
#include "base/io/file_util.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

namespace {

// 1 true, 2 false; 0 (not given) leaves the field.
void applyTrueFalse(int32_t option, bool& field)
{
    // Any code other than 0 and 1 sets the field false, as 2 does.
    if (option != 0)
        field = option == 1;
}

// For the codes and enumerations, 0 is "not given".
template <typename T>
void applyIfGiven(T option, T& field)
{
    // Skips only an option whose not-given value converts to T(0); any other value, however it was
    // named, overwrites the field.
    if (option != T(0))
        field = option;
}

// For a float, 0 is a real setting, so FLT_MAX is the marker; as an exact non-template match this
// overload is chosen over the template.
void applyIfGiven(float option, float& field)
{
    if (option != FLT_MAX)
        field = option;
}

}  // namespace

bool extractMetadataFromDds(TextureJob& job, int32_t architectureId)
{
    const TextureArchitecture* architecture = findTextureArchitecture(architectureId);
    // With an unknown architecture id the extension is empty, so every target passes the check
    // below and ".dds" is appended to the whole target name.
    const std::string extension = architecture != nullptr ? architecture->extension : "";
    if (job.targetFile.size() < extension.size() ||
        (!extension.empty() && !endsWithIgnoringAsciiCase(job.targetFile, extension)))
        return true;
    // For example, target "rock.tex" with extension ".tex" gives "rock.dds".
    const std::string ddsPath = job.targetFile.substr(0, job.targetFile.size() - extension.size()) + ".dds";
    // Taken before the file is read; without one, what the job follows is its absence.
    job.settingsDdsFile = ddsPath;
    job.settingsDdsFileState = SettingsFileState::of(ddsPath);
    // A missing path or a directory leaves the job's settings as they were and counts as success.
    if (getPathType(ddsPath) != PATH_FILE)
        return true;
    int error = 0;
    LoadedImage dds = loadImageFile(ddsPath, false, &error);
    // The system's reason is added only when loadImageFile reported a nonzero error code.
    if (!dds.ownsData()) {
        if (error != 0)
            Log::getInstance().error("Error: Failed to load DDS file for metadata extraction: %s (%s)\n",
                                     ddsPath.c_str(), osErrorText(error).c_str());
        else
            Log::getInstance().error("Error: Failed to load DDS file for metadata extraction: %s\n", ddsPath.c_str());
        return false;
    }
    return readJobFromDds(dds, job);
}

bool readJobFromDds(const LoadedImage& dds, TextureJob& job)
{
    Log& log = Log::getInstance();
    // The scale below divides by it.
    if (dds.height == 0) {
        log.error("Error: The DDS file for metadata extraction has a height of 0.\n");
        return false;
    }
    float scale = 1.0f;
    uint32_t referenceHeight = 0;
    // Each source is loaded only for its height; the image is released at the end of the inner
    // block, before the next one loads.
    for (size_t i = 0; i < job.sourceFiles.size(); ++i) {
        const std::string& source = job.sourceFiles[i];
        uint32_t height = 0;
        {
            int error = 0;
            LoadedImage image = loadImageFile(source, false, &error);
            if (!image.ownsData()) {
                if (error != 0)
                    log.error("Error: Failed to load source file: %s (%s)\n", source.c_str(),
                              osErrorText(error).c_str());
                else
                    log.error("Error: Failed to load source file: %s\n", source.c_str());
                return false;
            }
            height = image.height;
        }
        // The first source's height is the reference that every later source must equal.
        if (i == 0) {
            referenceHeight = height;
        } else if (height != referenceHeight) {
            log.error("Error: The source images have different height.\n");
            return false;
        }
        if (dds.height > height) {
            log.error("Error: Source file (%s) has smaller height than DDS file\n", source.c_str());
            return false;
        }
        // For example, sources 1024 high and a DDS 256 high give 4.0; equal heights, or no sources
        // at all, keep 1.0.
        if (height > dds.height)
            scale = static_cast<float>(height) / static_cast<float>(dds.height);
    }

    job.downScaleFactor = scale;
    job.numMipmaps = static_cast<int32_t>(dds.mipCount);
    const PixelFormat pixelFormat = selectPixelFormat(dds.channels, dds.format, dds.dataType);
    // Only the first row with the DDS's pixel format counts; an id of 0 there, or no matching row,
    // leaves job.format unchanged.
    for (const TargetFormatInfo& row : targetFormats) {
        if (row.pixelFormat == pixelFormat) {
            if (row.id != 0)
                job.format = row.id;
            break;
        }
    }
    // Any other image type keeps the job's own texture type.
    switch (dds.imageType) {
    case IMAGE_2D: job.textureType = TextureType::TYPE_2D; break;
    case IMAGE_2D_ARRAY: job.textureType = TextureType::TYPE_2D_ARRAY; break;
    case IMAGE_3D: job.textureType = TextureType::TYPE_3D; break;
    case IMAGE_CUBE: job.textureType = TextureType::CUBE; break;
    default: break;
    }
    return true;
}

void applyCommandLineOverrides(JobList& jobs, const ConversionOptions& options)
{
    for (TextureJob& job : jobs) {
        // colorSpace 1 makes the job sRGB, 2 makes it linear.
        if (options.colorSpace != 0)
            job.srgb = options.colorSpace == 1;
        // "max" is -1 too: only the presence flag tells it from "not given".
        if (options.numMipmapsGiven)
            job.numMipmaps = options.numMipmaps;
        if (options.architecture != nullptr)
            job.architecture = options.architecture->id;
        applyIfGiven(options.format, job.format);
        applyIfGiven(options.quality, job.quality);
        applyIfGiven(options.textureType, job.textureType);
        applyIfGiven(options.roughnessChannel, job.roughnessChannel);
        applyIfGiven(options.hasExistingMipmaps, job.hasExistingMipmaps);
        applyIfGiven(options.idealOrigin, job.idealOrigin);
        applyIfGiven(options.signedDistanceWidth, job.signedDistanceWidth);
        applyIfGiven(options.downScaleFactor, job.downScaleFactor);
        applyTrueFalse(options.mipmapAlphaBoost, job.mipmapAlphaBoost);
        applyTrueFalse(options.normalizeImage, job.normalizeImage);
        applyTrueFalse(options.normalizeMipmaps, job.normalizeMipmaps);
        applyIfGiven(options.normalMapFormat, job.normalMapFormat);
        // Copied even when not given, so a job's own true for these flags is cleared unless the
        // option is on the command line.
        job.disableCacheServer = options.disableCacheServer;
        job.skipFirstMipmap = options.skipFirstMipmap;
        job.storeWithIdealOrigin = options.storeWithIdealOrigin;
        job.ignoreTimestamp = options.ignoreTimestamp;
        job.ignoreHash = options.ignoreHash;
        job.overwriteNonGenerated = options.overwriteNonGenerated;
        // A given list replaces the job's normal maps rather than adding to them.
        if (!options.normalMapFiles.empty())
            job.normalMapFiles = options.normalMapFiles;
        // The command-line value comes first, then the job's own; only when both are unset does
        // the command-line normalMapFormat fill in, and that may be UNSET as well.
        if (options.sourceNormalMapFormat != NormalMapFormat::UNSET)
            job.sourceNormalMapFormat = options.sourceNormalMapFormat;
        else if (job.sourceNormalMapFormat == NormalMapFormat::UNSET)
            job.sourceNormalMapFormat = options.normalMapFormat;
    }
}
