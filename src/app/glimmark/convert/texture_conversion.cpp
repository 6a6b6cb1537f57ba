#include "app/glimmark/convert/texture_conversion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "app/glimmark/convert/astc_converter.h"
#include "app/glimmark/convert/payload_check.h"
#include "app/glimmark/convert/stored_levels.h"
#include "app/glimmark/convert/texture_cache_client.h"
#include "app/glimmark/convert/texture_converters.h"
#include "app/glimmark/prepare/float_image.h"
#include "app/glimmark/prepare/mip_chain.h"
#include "app/glimmark/prepare/roughness_correction.h"
#include "app/glimmark/prepare/source_preparation.h"
#include "app/glimmark/prepare/source_validation.h"
#include "base/2d/image_file.h"
#include "base/2d/image_util.h"
#include "base/3d/pixel_format_util.h"
#include "base/bytes/size_math.h"
#include "base/io/file.h"
#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

namespace {

std::atomic<ConversionInputsLoadedHook> inputsLoadedHook{nullptr};
std::atomic<ConversionTargetDatingHook> targetDatingHook{nullptr};
std::atomic<ConversionClock> conversionClock{nullptr};

// An input whose time is not this much older than the moment its time was read
// may be saved again without its time moving: file systems that keep whole
// seconds truncate to the second, FAT-like ones keep steps of 2 s, and kernels
// with coarse stamps (ticks of 1 to 10 ms) stay far below that. The moment
// comes from the clock that stamps the files, so no tick lies between them.
constexpr int64_t kStampStepSeconds = 2;

// Images this small keep their top level when mips are skipped later.
constexpr uint64_t kKeepTopMipTexels = 16384;

// True when the texels are stored bottom row first.
bool originRule(IdealOrigin idealOrigin, bool storeWithIdealOrigin, TextureType textureType)
{
    if (!storeWithIdealOrigin)
        return false;
    return idealOrigin == IdealOrigin::BOTTOM_LEFT ||
           (idealOrigin == IdealOrigin::UNSET && textureType != TextureType::CUBE);
}

TextureType textureTypeOf(ImageType type)
{
    switch (type) {
    case IMAGE_2D_ARRAY: return TextureType::TYPE_2D_ARRAY;
    case IMAGE_3D: return TextureType::TYPE_3D;
    case IMAGE_CUBE: return TextureType::CUBE;
    default: return TextureType::TYPE_2D;
    }
}

ImageType imageTypeOf(TextureType textureType)
{
    switch (textureType) {
    case TextureType::TYPE_2D_ARRAY: return IMAGE_2D_ARRAY;
    case TextureType::TYPE_3D: return IMAGE_3D;
    case TextureType::CUBE: return IMAGE_CUBE;
    default: return IMAGE_2D;
    }
}

bool isFloatType(ImageDataType type)
{
    return type == ImageDataType::UNSIGNED_HALF || type == ImageDataType::SIGNED_HALF ||
           type == ImageDataType::UNSIGNED_FLOAT || type == ImageDataType::SIGNED_FLOAT;
}

// How often a side can be halved while it is above 4.
int32_t halvingsAboveFour(uint32_t size)
{
    int32_t count = 0;
    while (size > 4) {
        size >>= 1;
        ++count;
    }
    return count;
}

// Adds the time from construction to destruction to a stage, when asked to.
class StageTimer {
public:
    explicit StageTimer(double* total) : total(total), start(std::chrono::steady_clock::now()) {}
    ~StageTimer()
    {
        if (total != nullptr)
            *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
    double* total;
    std::chrono::steady_clock::time_point start;
};

// One call of convertTexture: everything it makes lives here and is released
// with it, whatever the outcome.
class TextureConversion {
public:
    TextureConversion(TextureJob& job, bool silent, ConversionStageTimes* times)
        : job(job), silent(silent), times(times)
    {
    }

    bool run();

private:
    double* stage(double ConversionStageTimes::*member) { return times != nullptr ? &(times->*member) : nullptr; }

    bool checkInputs();
    // False, with the error, when the target is one of the job's input files.
    bool checkTargetIsNoInput() const;
    void listTimeInputs();
    // Reads the time of every input the target is compared with, and whether
    // one may still change without its time moving.
    void readInputTimes();
    // True when an input is not as readInputTimes found it: changed, gone or new.
    // before then receives a time that every changed input that exists is newer
    // than: the newest time found before, or earlier; when an input is gone,
    // also earlier than the newest input that is left.
    bool inputsChanged(FileTime& before) const;
    // True when the target's header reads as a texture header and, when ours, the
    // file is whole. A target that is there but cannot be read fails the
    // conversion (targetUnreadable): whatever it is, it is left as it is.
    bool checkTargetWrittenByUs();
    // How a conversion that succeeds leaves the target.
    enum class TargetKept { currentByTime, currentByHash, written };
    // What dateTarget found of the inputs, told once the target is in place.
    enum class ChangedInputs { none, dated, notDated, recentNotDated };
    // The one place that sets the target's time, on every path that keeps or
    // writes it. written is the temporary file about to take the target's name
    // (TargetKept::written); otherwise the target in place is dated by its name.
    ChangedInputs dateTarget(TargetKept kept, NativeFile* written);
    void reportChangedInputs(ChangedInputs changed, TargetKept kept) const;
    void resolveNormalMapFormats();
    bool loadImages();
    bool resolveSettings();
    bool resolveFormat();
    bool resolveRoughnessChannel();
    bool planTheDownscale();
    bool prepareImages();
    bool storeLevels();
    bool describeTarget(uint32_t skipped);
    bool chooseConverter();
    bool obtainPayload();
    bool compress(uint64_t payloadSize, std::unique_ptr<uint8_t[]>& payload);
    bool saveTarget(const BeforeCommit& dateTheWrittenFile);

    bool originFlipped() const { return originRule(job.idealOrigin, job.storeWithIdealOrigin, job.textureType); }

    TextureJob& job;
    const bool silent;
    ConversionStageTimes* times;

    std::vector<LoadedImage> sources;
    std::vector<std::string> sourceLabels;
    std::vector<LoadedImage> normalMaps;
    std::vector<std::string> normalMapLabels;
    // The files the up-to-date test compares with the target, whether each must
    // exist (a missing associated normal map is simply not used), and what was
    // found of each before the sources were loaded, or, for a settings file
    // whose state the job recorded when it was read, that state.
    struct TimeInput {
        TimeInput(const std::string& path, bool required) : path(path), required(required) {}
        std::string path;
        bool required;
        const SettingsFileState* recorded = nullptr;  // in the job; its exact path is what counts
        bool found = false;
        FileTime time;

        bool readTime(FileTime& now) const
        {
            return recorded != nullptr ? getExactFileTime(path, now) : getFileTime(path, now);
        }
    };
    std::vector<TimeInput> timeInputs;
    bool inputsFound = false;      // every required input
    FileTime newestInput;          // of those found
    bool inputsRecent = false;     // one found is not clearly older than its reading (kStampStepSeconds)
    bool newerThanInputs = false;  // strictly: an input of the target's own time may have been saved after it
    bool upToDate = false;
    bool currentByTime = false;  // upToDate by the time test, not a target of another tool's kept
    bool targetUnreadable = false;
    bool generated = false;
    TextureHash storedHash = {};
    bool associatedAdded = false;
    uint32_t droppedLevels = 0;
    uint32_t halvings = 0;
    DownscalePlan plan;
    FloatImageSet sourceSet;
    FloatImageSet normalMapSet;
    ConversionLevels levels;
    ImageDescriptor target;
    TextureHash hash = {};
    std::string cacheKey;
};

bool TextureConversion::run()
{
    if (!silent)
        Log::getInstance().info("Conversion in progress%s%s.\n", job.skipFirstMipmap ? " (first mip skipped)" : "",
                                job.quality == TextureQuality::LOW ? " (low quality)" : "");
    bool ok;
    {
        StageTimer timer(stage(&ConversionStageTimes::load));
        ok = checkInputs() && loadImages();
    }
    if (!ok)
        return false;
    if (upToDate) {
        if (currentByTime)
            reportChangedInputs(dateTarget(TargetKept::currentByTime, nullptr), TargetKept::currentByTime);
        return true;
    }
    if (const ConversionInputsLoadedHook hook = inputsLoadedHook.load())
        hook(job.targetFile);
    {
        StageTimer timer(stage(&ConversionStageTimes::prepare));
        ok = resolveSettings() && prepareImages();
    }
    if (!ok)
        return false;
    {
        StageTimer timer(stage(&ConversionStageTimes::store));
        ok = storeLevels();
    }
    if (!ok)
        return false;
    {
        StageTimer timer(stage(&ConversionStageTimes::hash));
        hash = computeTextureHash(levels, target);
    }
    std::memcpy(target.sourceHash, hash.data(), hash.size());
    target.hasSourceHash = 1;
    if (!job.ignoreHash && generated && storedHash == hash) {
        // It holds what would be written.
        reportChangedInputs(dateTarget(TargetKept::currentByHash, nullptr), TargetKept::currentByHash);
        return true;
    }
    {
        StageTimer timer(stage(&ConversionStageTimes::encode));
        ok = obtainPayload();
    }
    if (!ok)
        return false;
    StageTimer timer(stage(&ConversionStageTimes::save));
    ChangedInputs changed = ChangedInputs::none;
    if (!saveTarget([this, &changed](NativeFile& written) { changed = dateTarget(TargetKept::written, &written); }))
        return false;
    reportChangedInputs(changed, TargetKept::written);
    return true;
}

// The tests that decide on the target before anything is loaded. The target's
// marks are read and the job's normal-map settings resolved even when there is
// nothing to convert, so that the job comes back complete.
bool TextureConversion::checkInputs()
{
    bool ok = true;
    if (job.sourceFiles.empty()) {
        Log::getInstance().error("Error: No source images specified.\n");
        ok = false;
    }
    resolveNormalMapFormats();
    // An associated normal map stands in for maps the job does not name: added
    // to explicit maps it would give one source two maps, and its quiet load
    // would hide an explicit map that is missing.
    if (!job.associatedNormalMap.empty() && job.normalMapFiles.empty()) {
        job.normalMapFiles.push_back(job.associatedNormalMap);
        associatedAdded = true;
    }
    if (!checkTargetIsNoInput())
        return false;
    FileTime targetTime;
    if (ok) {
        listTimeInputs();
        readInputTimes();
        newerThanInputs = inputsFound && getFileTime(job.targetFile, targetTime) && newestInput < targetTime;
    }
    // A file that does not read as a texture is no converted texture, however new.
    if (checkTargetWrittenByUs() && newerThanInputs && !job.ignoreTimestamp) {
        currentByTime = !upToDate;
        upToDate = true;
    }
    return ok && !targetUnreadable;
}

// The target replaces the file at its name: when that is an input (the same
// path, a link to it, or the name a read finds in another case), the input
// would be lost and the next run would read the target in its place.
bool TextureConversion::checkTargetIsNoInput() const
{
    std::vector<const std::string*> inputs;
    for (const std::vector<std::string>* paths : {&job.sourceFiles, &job.normalMapFiles})
        for (const std::string& path : *paths)
            inputs.push_back(&path);
    // The associated normal map also when it is not used: it is a file of the user's all the same.
    for (const std::string* path : {&job.associatedNormalMap, &job.metadataFile, &job.settingsDdsFile})
        inputs.push_back(path);
    for (const std::string* input : inputs) {
        if (!input->empty() && isSameFile(job.targetFile, *input)) {
            Log::getInstance().error(
                "Error: The target file '%s' is the input file '%s' (the same file on disk); it is not written.\n",
                job.targetFile.c_str(), input->c_str());
            return false;
        }
    }
    return true;
}

// Everything whose change changes the target: the sources, the normal maps
// that are used, and the files the job's settings came from.
void TextureConversion::listTimeInputs()
{
    for (const std::string& path : job.sourceFiles)
        timeInputs.emplace_back(path, true);
    if (!associatedAdded) {
        for (const std::string& path : job.normalMapFiles)
            timeInputs.emplace_back(path, true);
    } else if (job.roughnessChannel != RoughnessChannel::NONE) {
        timeInputs.emplace_back(job.associatedNormalMap, false);
    }
    for (const auto& [path, state] : {std::make_pair(&job.metadataFile, &job.metadataFileState),
                                      std::make_pair(&job.settingsDdsFile, &job.settingsDdsFileState)}) {
        if (path->empty())
            continue;
        // One that was not there when the job was made is not needed now.
        timeInputs.emplace_back(*path, !state->recorded);
        if (state->recorded)
            timeInputs.back().recorded = state;
    }
}

void TextureConversion::readInputTimes()
{
    // Taken before the times: a save after it gets no earlier time.
    const ConversionClock clock = conversionClock.load();
    const FileTime now = clock != nullptr ? clock() : getFileClockTime();
    inputsFound = true;
    inputsRecent = false;
    newestInput = FileTime();
    for (TimeInput& input : timeInputs) {
        FileTime readAt = now;
        if (input.recorded != nullptr) {
            input.found = input.recorded->found;
            input.time = input.recorded->time;
            readAt = input.recorded->readAt;
        } else {
            input.found = input.readTime(input.time);
        }
        if (!input.found) {
            inputsFound = inputsFound && !input.required;
            continue;
        }
        if (newestInput < input.time)
            newestInput = input.time;
        readAt.seconds -= kStampStepSeconds;
        inputsRecent = inputsRecent || readAt < input.time;
    }
}

// Each input on its own: one saved with a time that is not the newest of all is
// a change as well. An input that is gone leaves a target made with it older
// than the inputs that are left, so that the next run converts without it.
bool TextureConversion::inputsChanged(FileTime& before) const
{
    const auto justBefore = [](FileTime time) {
        if (time.nanoseconds > 0) {
            --time.nanoseconds;
        } else {
            --time.seconds;
            time.nanoseconds = 999999999;
        }
        return time;
    };
    bool changed = false;
    bool gone = false;
    bool anyLeft = false;
    FileTime newestLeft;
    before = newestInput;
    for (const TimeInput& input : timeInputs) {
        FileTime time;
        const bool found = input.readTime(time);
        if (found && (!anyLeft || newestLeft < time))
            newestLeft = time;
        anyLeft = anyLeft || found;
        if (found == input.found && (!found || time == input.time))
            continue;
        changed = true;
        gone = gone || !found;
        if (found && !(before < time))
            before = justBefore(time);
    }
    if (gone && anyLeft && !(before < newestLeft))
        before = justBefore(newestLeft);
    return changed;
}

bool TextureConversion::checkTargetWrittenByUs()
{
    const TargetHeader header =
        probeTextureTarget(job.targetFile, uint32_t(job.architecture), generated, storedHash.data());
    targetUnreadable = header == TargetHeader::unreadable;  // the probe said why
    if (header != TargetHeader::texture) {
        // Missing, no texture header, or a damaged one of ours: converted and
        // replaced. A folder is left to the writer, which cannot replace it and says so.
        generated = false;
        if (header == TargetHeader::notTexture && !job.sourceFiles.empty())
            Log::getInstance().warning("Warning: The target file '%s' is not a texture and will be replaced.\n",
                                       job.targetFile.c_str());
        else if (header == TargetHeader::damaged && !job.sourceFiles.empty())
            Log::getInstance().warning("Warning: The target file '%s' is damaged and will be rewritten.\n",
                                       job.targetFile.c_str());
        return false;
    }
    if (!generated && !job.overwriteNonGenerated) {
        Log::getInstance().warning("Warning: skipping conversion to prevent overwriting non-generated target file.\n");
        upToDate = true;
    }
    return true;
}

// Every path that leaves a target of ours in place goes through here.
// - A target that the hash found current, but not newer than every input, is
//   first given the time of now, so that the next run finds it up to date
//   without loading anything. Only then are the inputs looked at once more: an
//   input saved after that look is not older than the target.
// - An input saved moments before it was read (inputsRecent) may be saved again
//   with the same time. Its target is never made newer than the inputs: one
//   written gets the newest input time, one the hash found current keeps its
//   own, which is not newer. The next run finds equal or older times and
//   compares the hash again; a change of the input then converts it.
// - An input that changed since it was read (a source while the sources were
//   loaded, a settings file since the job was made) leaves the target below the
//   change: it keeps the newest input time seen before, or an earlier one (see
//   inputsChanged), so that the next run converts it again. That time is below
//   now, so an input saved after the look stays newer. A written target is
//   dated on its temporary file, so the time is there when the target appears
//   and never lands on a file another writer puts there later; an input saved
//   after this test is not older than the file's last write, and a time equal
//   to the target's does not count as current. A target in place that is older
//   than the change already keeps its time.
TextureConversion::ChangedInputs TextureConversion::dateTarget(TargetKept kept, NativeFile* written)
{
    const auto aboutToDate = [this]() {
        if (const ConversionTargetDatingHook hook = targetDatingHook.load())
            hook(job.targetFile);
    };
    bool touched = true;
    if (kept == TargetKept::currentByHash && !newerThanInputs && inputsFound && !inputsRecent) {
        aboutToDate();
        touched = touchFile(job.targetFile);
    }
    FileTime before;
    if (inputsChanged(before)) {
        if (written != nullptr) {
            aboutToDate();
            return written->setModificationTime(before.seconds, before.nanoseconds) ? ChangedInputs::dated
                                                                                    : ChangedInputs::notDated;
        }
        FileTime targetTime;
        if (getFileTime(job.targetFile, targetTime) && targetTime < before)
            return ChangedInputs::none;
        aboutToDate();
        return setFileTime(job.targetFile, before) ? ChangedInputs::dated : ChangedInputs::notDated;
    }
    if (inputsRecent && written != nullptr) {
        aboutToDate();
        return written->setModificationTime(newestInput.seconds, newestInput.nanoseconds)
                   ? ChangedInputs::none
                   : ChangedInputs::recentNotDated;
    }
    if (!touched)
        Log::getInstance().warning(
            "Warning: The target file '%s' is up to date, but its modification time cannot be set to now.\n",
            job.targetFile.c_str());
    return ChangedInputs::none;
}

void TextureConversion::reportChangedInputs(ChangedInputs changed, TargetKept kept) const
{
    // Nothing was converted on the paths that keep the target.
    const char* const when = kept == TargetKept::written ? "during its conversion" : "while it was checked";
    if (changed == ChangedInputs::dated)
        Log::getInstance().warning(
            "Warning: An input of the target file '%s' changed %s; the next run converts it again.\n",
            job.targetFile.c_str(), when);
    else if (changed == ChangedInputs::notDated)
        Log::getInstance().warning(
            "Warning: An input of the target file '%s' changed %s, and the target's modification time cannot be "
            "set back; convert it again with -ignoreTimestamp.\n",
            job.targetFile.c_str(), when);
    else if (changed == ChangedInputs::recentNotDated)
        Log::getInstance().warning(
            "Warning: An input of the target file '%s' was saved just before it was read, and the target's "
            "modification time cannot be set to the input's; if the input is saved again within the same second, "
            "convert it again with -ignoreTimestamp.\n",
            job.targetFile.c_str());
}

void TextureConversion::resolveNormalMapFormats()
{
    if (job.normalMapFormat == NormalMapFormat::UNSET)
        job.normalMapFormat = NormalMapFormat::RGB;
    if (job.sourceNormalMapFormat == NormalMapFormat::UNSET)
        job.sourceNormalMapFormat = NormalMapFormat::RGB;
}

bool TextureConversion::loadImages()
{
    if (!loadSourceImages(job.sourceFiles, job.idealOrigin, job.storeWithIdealOrigin, false, sources, sourceLabels,
                          job.textureType))
        return false;
    if (job.roughnessChannel == RoughnessChannel::NONE || job.normalMapFiles.empty())
        return true;
    if (!loadSourceImages(job.normalMapFiles, job.idealOrigin, job.storeWithIdealOrigin, associatedAdded, normalMaps,
                          normalMapLabels, job.textureType)) {
        if (!associatedAdded)
            return false;
        // A missing associated normal map only switches the correction off.
        job.roughnessChannel = RoughnessChannel::NONE;
        return true;
    }
    if (normalMaps.size() < sources.size()) {
        Log::getInstance().error(
            "Error: The number of associated normal maps does not match the number of source images.\n");
        return false;
    }
    return true;
}

bool TextureConversion::resolveSettings()
{
    if (!validateTextureType(job.textureType, sources, normalMaps) || !resolveFormat())
        return false;
    if (!validateMipmaps(job.textureType, sources, job.hasExistingMipmaps, job.numMipmaps, job.inlinedMipmaps))
        return false;
    return resolveRoughnessChannel() && planTheDownscale();
}

bool TextureConversion::resolveFormat()
{
    const LoadedImage& first = sources[0];
    if (job.format == 0) {
        if (isFloatType(first.dataType)) {
            job.format = kTargetFormatBc6;
            if (first.channels < 3) {
                Log::getInstance().error("Error: DDS format is BC6 but image has less than three channels.\n");
                return false;
            }
        } else if (first.channels == 1) {
            job.format = kTargetFormatBc4;
        } else if (first.channels == 3) {
            job.format = kTargetFormatBc1;
        } else if (first.channels == 4) {
            job.format = kTargetFormatBc7;
        } else {
            Log::getInstance().error(
                "Error: Source image %s has %u channels, for which no format is chosen automatically; "
                "choose one with -format: bc5 or rg16 keep two channels.\n",
                job.sourceFiles.front().c_str(), first.channels);
            return false;
        }
    }
    if (job.architecture == kArchitectureDds) {
        if (job.format == kTargetFormatRgb24) {
            Log::getInstance().warning("Warning: The RGB24 format is not supported by DDS, replacing with RGBA32\n");
            job.format = kTargetFormatRgba32;
        } else if (job.format == kTargetFormatBgr24) {
            Log::getInstance().warning("Warning: The BGR24 format is not supported by DDS, replacing with BGRA32\n");
            job.format = kTargetFormatBgra32;
        }
    }
    return true;
}

bool TextureConversion::resolveRoughnessChannel()
{
    const uint32_t channels = sources[0].channels;
    if (job.roughnessChannel == RoughnessChannel::AUTOMATIC)
        job.roughnessChannel = normalMaps.empty() ? RoughnessChannel::NONE : RoughnessChannel::R;
    if (job.roughnessChannel == RoughnessChannel::NONE)
        return true;
    Log& log = Log::getInstance();
    if (normalMaps.empty()) {
        log.error("Error: Roughness channel is set but no normal map image was found.\n");
        return false;
    }
    const RoughnessChannel channel = job.roughnessChannel;
    if ((channel == RoughnessChannel::G && channels < 2) || (channel == RoughnessChannel::B && channels < 3) ||
        (channel == RoughnessChannel::A && channels < 4)) {
        log.error("Error: Selected roughness channel is not present in source image.\n");
        return false;
    }
    if (job.numMipmaps == 0) {
        log.error("Error: Roughness correction was enabled but no mipmaps are present or to be created.\n");
        return false;
    }
    return true;
}

bool TextureConversion::planTheDownscale()
{
    Log& log = Log::getInstance();
    const float factor = job.downScaleFactor;
    if (!(factor >= 1.0f)) {  // NaN as well
        log.error("Error: Downscale factor must be >= 1.0f.\n");
        return false;
    }
    halvings = 0;
    if (factor > 1.0f) {
        if (job.textureType == TextureType::TYPE_3D) {
            log.error("Error: Downscaling is not supported for 3D textures.\n");
            return false;
        }
        // A power of two within 0.001 of the factor counts as halvings.
        const double nearest = std::floor(double(factor) + 0.5);
        int exponent = 0;
        const double mantissa = std::frexp(nearest, &exponent);
        if (std::fabs(nearest - double(factor)) < 0.001 && mantissa == 0.5 && exponent >= 2) {
            halvings = uint32_t(exponent - 1);
        } else if (job.numMipmaps != 0) {
            log.error("Error: Downscale factor must be power of two if mipmaps are present or to be created.\n");
            return false;
        }
    }

    const LoadedImage& first = sources[0];
    const bool inlined = !job.inlinedMipmaps.empty() && job.inlinedMipmaps[0];
    const uint32_t width = inlined && !isPowerOfTwo(first.width) ? getStripBaseWidth(first.width) : first.width;
    const uint32_t height = first.height;
    if ((first.mipCount > 0 || inlined) && job.numMipmaps != 0 && halvings > 0) {
        // The levels the source carries are dropped instead of resampled.
        droppedLevels = halvings;
        return true;
    }
    if (!planDownscale(halvings, factor, width, height, plan))
        return false;
    if (halvings > 0) {
        const uint32_t shift = halvings < 32 ? halvings : 31;
        const int32_t limit = halvingsAboveFour(std::min(width >> shift, height >> shift));
        job.numMipmaps = std::min(job.numMipmaps, limit);
    }
    return true;
}

bool TextureConversion::prepareImages()
{
    PrepareSettings settings;
    settings.images = &sources;
    settings.labels = &sourceLabels;
    settings.mipmapAlphaBoostThresholds = job.mipmapAlphaBoostThresholds;
    settings.inlinedMipmaps = job.inlinedMipmaps;
    settings.downscalePlan = &plan;
    settings.textureType = job.textureType;
    settings.format = job.format;
    settings.numMipmaps = uint32_t(job.numMipmaps);
    settings.signedDistanceWidth = job.signedDistanceWidth;
    settings.flipped = originFlipped();
    settings.srgb = job.srgb;
    settings.normalizeImage = job.normalizeImage;
    settings.normalizeMipmaps = job.normalizeMipmaps;
    settings.normalMapFormat = job.normalMapFormat;
    settings.mipmapAlphaBoost = job.mipmapAlphaBoost;
    const size_t sourceCount = sources.size();
    if (!prepareTextureImages(settings, sourceSet))
        return false;

    if (!normalMaps.empty()) {
        settings.images = &normalMaps;
        settings.labels = &normalMapLabels;
        settings.mipmapAlphaBoostThresholds.clear();
        settings.passLabel = sourceCount > 1 ? " (associated normal maps)" : " (associated normal map)";
        settings.signedDistanceWidth = 0.0f;
        settings.normalMapPass = true;
        settings.srgb = false;
        settings.normalizeImage = true;
        settings.normalizeMipmaps = false;
        settings.normalMapFormat = job.sourceNormalMapFormat;
        settings.roughnessRequested = job.roughnessChannel != RoughnessChannel::NONE;
        settings.mipmapAlphaBoost = false;
        if (!prepareTextureImages(settings, normalMapSet))
            return false;
    }

    // One map per image, or no correction at all.
    const size_t count = sourceSet.images.size();
    if (job.roughnessChannel == RoughnessChannel::NONE || count == 0 || normalMapSet.images.size() != count)
        return true;
    for (size_t i = 0; i < count; ++i) {
        const FloatImage* normalZ = normalMapSet.normalZ.size() > i ? normalMapSet.normalZ[i].get() : nullptr;
        if (!applyRoughnessCorrection(*sourceSet.images[i], *normalMapSet.images[i], normalZ, job.sourceNormalMapFormat,
                                      job.roughnessChannel))
            return false;
    }
    return true;
}

bool TextureConversion::storeLevels()
{
    if (sourceSet.images.empty())
        return false;
    if (job.format == kTargetFormatBc6 || job.format == kTargetFormatRgba64f)
        levels.storageType = ImageDataType::SIGNED_HALF;
    else if (job.format == kTargetFormatRgba128f)
        levels.storageType = ImageDataType::SIGNED_FLOAT;
    else
        levels.storageType = ImageDataType::UNSIGNED_BYTE;

    const uint64_t skipped = uint64_t(droppedLevels) + (job.skipFirstMipmap && job.numMipmaps > 0 ? 1 : 0);
    const uint32_t levelCount = sourceSet.images[0]->mipCount + 1;
    if (skipped >= levelCount) {
        // A downscale by more halvings than the source has levels: nothing would be left.
        Log::getInstance().error("Error: %llu mip levels are to be skipped, but the texture has only %u.\n",
                                 (unsigned long long)skipped, levelCount);
        return false;
    }
    storeConvertedLevels(sourceSet, levels, job.srgb, uint32_t(skipped), sources[0].channels);
    return describeTarget(uint32_t(skipped)) && chooseConverter();
}

bool TextureConversion::describeTarget(uint32_t skipped)
{
    const FloatImage& first = *sourceSet.images[0];
    // skipped is below the level count (checked before storing).
    target.width = mipDimension(first.width, skipped);
    target.height = mipDimension(first.height, skipped);
    target.depth = mipDimension(first.depth, skipped);
    target.mipCount = first.mipCount - skipped;
    target.layers = job.textureType == TextureType::TYPE_2D_ARRAY ? uint32_t(sourceSet.images.size()) : 1;
    target.imageType = imageTypeOf(job.textureType);
    target.origin = originFlipped() ? 1 : 0;
    const TargetFormatInfo* row = findTargetFormat(job.format);
    if (row != nullptr) {
        target.format = row->imageFormat;
        target.dataType = row->dataType;
        target.channels = job.format == kTargetFormatBc7 ? sources[0].channels : row->channels;
    }
    return true;
}

bool TextureConversion::chooseConverter()
{
    const PixelFormat rowFormat = getTargetFormatPixelFormat(job.format);
    const bool compressed = isCompressedPixelFormat(rowFormat);
    const bool dds = job.architecture == kArchitectureDds;
    if (!compressed) {
        levels.converter = std::make_unique<DefaultConverter>();
    } else if (job.format == kTargetFormatBc6 && !dds) {
        levels.converter = std::make_unique<DefaultConverter>();
        target.format = ImageFormat::R11G11B10;
        target.dataType = ImageDataType::UNSIGNED_FLOAT;
        target.channels = 3;
    } else if (dds) {
        levels.converter = std::make_unique<DDSConverter>();
    } else {
        levels.converter = std::make_unique<ASTCConverter>();
        target.format = ImageFormat::ASTC6x6;
    }
    levels.alpha = target.channels == 4;
    levels.pixelFormat = selectPixelFormat(target.channels, target.format, target.dataType);
    if (levels.pixelFormat == PF_UNKNOWN)
        return false;
    if (!compressed && uint64_t(target.width) * target.height <= kKeepTopMipTexels)
        target.keepTopMip = 1;
    levels.quality = job.quality == TextureQuality::LOW ? 0 : 3;
    return true;
}

bool TextureConversion::obtainPayload()
{
    uint64_t payloadSize = 0;
    for (const ImageLevel& level : levels.levels)
        payloadSize =
            addSaturated(payloadSize, PixelFormatUtil::getMemorySize64(level.width, level.height, levels.pixelFormat));
    if (!fitsSize32(payloadSize)) {
        Log::getInstance().error(
            "Error: The converted texture would take %llu bytes, more than a texture file holds.\n",
            (unsigned long long)payloadSize);
        return false;
    }

    std::unique_ptr<TextureCacheClient> cache;
    if (!job.disableCacheServer) {
        cache = std::make_unique<TextureCacheClient>(payloadSize);
        cacheKey = makeTextureCacheKey(job.architecture, hash);
        uint32_t size = 0;
        if (cache->get(cacheKey, size, target.data)) {
            if (isPayloadOfLevels(levels, target.data.get(), size)) {
                target.dataSize = size;
                return true;
            }
            // Never written unchecked: a broken or poisoned cache must not become the target.
            Log::getInstance().warning(
                "Warning: The texture cache sent data for key %s that is not this texture; converting instead.\n",
                cacheKey.c_str());
            target.data.reset();
        }
    }
    std::unique_ptr<uint8_t[]> payload;
    if (!compress(payloadSize, payload))
        return false;
    target.data = std::move(payload);
    target.dataSize = uint32_t(payloadSize);
    if (cache != nullptr)
        cache->put(cacheKey, target.dataSize, target.data.get());  // a failed store costs nothing but time
    return true;
}

bool TextureConversion::compress(uint64_t payloadSize, std::unique_ptr<uint8_t[]>& payload)
{
    return encodeLevels(levels, payloadSize, payload);
}

bool TextureConversion::saveTarget(const BeforeCommit& dateTheWrittenFile)
{
    if (saveImageFile(job.targetFile, target, dateTheWrittenFile))
        return true;
    Log::getInstance().error("Error: Failed to save image: %s\n", job.targetFile.c_str());
    return false;
}

}  // namespace

bool loadSourceImages(const std::vector<std::string>& paths, IdealOrigin idealOrigin, bool storeWithIdealOrigin,
                      bool quiet, std::vector<LoadedImage>& images, std::vector<std::string>& labels,
                      TextureType& textureType)
{
    const size_t imageCount = images.size();
    const size_t labelCount = labels.size();
    bool flip = originRule(idealOrigin, storeWithIdealOrigin, textureType);
    for (const std::string& path : paths) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            int error = 0;
            LoadedImage image = loadImageFile(path, flip, &error);
            if (!image.ownsData()) {
                if (!quiet && error != 0)
                    Log::getInstance().error("Error: Failed to load source image file: %s (%s).\n", path.c_str(),
                                             osErrorText(error).c_str());
                else if (!quiet)
                    Log::getInstance().error("Error: Failed to load source image file: %s.\n", path.c_str());
                images.resize(imageCount);
                labels.resize(labelCount);
                return false;
            }
            if (textureType == TextureType::AUTOMATIC)
                textureType = textureTypeOf(image.imageType);
            // The readers invert the request for cube maps and volumes.
            bool needed = originRule(idealOrigin, storeWithIdealOrigin, textureType);
            if (image.imageType == IMAGE_CUBE || image.imageType == IMAGE_3D)
                needed = !needed;
            if (flip == needed || attempt == 1) {
                std::string label;
                getFileName(path, label);
                images.push_back(std::move(image));
                labels.push_back(std::move(label));
                break;
            }
            flip = !flip;  // read once more the other way up
        }
    }
    return true;
}

bool convertTexture(TextureJob& job, bool silent) { return convertTexture(job, silent, nullptr); }

void setConversionInputsLoadedHookForTesting(ConversionInputsLoadedHook hook) { inputsLoadedHook.store(hook); }

void setConversionTargetDatingHookForTesting(ConversionTargetDatingHook hook) { targetDatingHook.store(hook); }

void setConversionClockForTesting(ConversionClock clock) { conversionClock.store(clock); }

bool convertTexture(TextureJob& job, bool silent, ConversionStageTimes* times)
{
    TextureConversion conversion(job, silent, times);
    return conversion.run();
}
