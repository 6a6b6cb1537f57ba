// Per-texture metadata files (".mxm"): XML beside the source images that may
// switch a texture off, name its sources and normal maps, and set any of its
// job settings. Keys are element names under "metadata."; their values are
// compared ignoring case.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <tinyxml2.h>

#include "app/glimmark/batch/metadata_file.h"

#include "app/glimmark/batch/conversion_options.h"
#include "app/glimmark/batch/settings.h"
#include "app/glimmark/job/texture_job.h"
#include "base/io/dom_xml_file.h"
#include "base/io/file_util.h"
#include "base/io/path_util.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/platform/os_file.h"

namespace {

const char* const kPrefix = "metadata.";
// The default sources of a metadata file: its base with one of these endings.
const char* const kSourceEndings[] = {"_uncompressed.dds", ".png"};

// A refused value as its message quotes it: on the message's one line, and
// short enough for the whole line to fit the log's buffer.
std::string quoted(const std::string& text)
{
    constexpr size_t kMaxQuoted = 64;
    std::string shown = text.substr(0, kMaxQuoted);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return "\"" + shown + (text.size() > kMaxQuoted ? "...\"" : "\"");
}

class MetadataReader {
public:
    explicit MetadataReader(DomXMLFile& document) : document(document) {}

    // A blank value is as absent as a missing key.
    bool read(const char* key, std::string& value) { return getMetadataString(document, kPrefix, key, value); }

    // "true" in any case; anything else is false. Absent: unchanged.
    void readBool(const char* key, bool& field)
    {
        std::string text;
        if (read(key, text))
            field = equalIgnoringAsciiCase(text, "true");
    }

    // Read as the command line reads it. Empty when absent or read, else why
    // the file is refused.
    std::string readFloat(const char* key, float& field)
    {
        std::string text;
        if (!read(key, text) || parseDecimalFloat(text, field))
            return std::string();
        return notANumber(key, text);
    }

    static std::string notANumber(const char* key, const std::string& text)
    {
        return std::string("its ") + key + " " + quoted(text) + " is not a decimal number within the float range";
    }

    template <typename Code, size_t N>
    void readNamed(const char* key, const CodeName<Code> (&names)[N], Code& field)
    {
        std::string text;
        if (!read(key, text))
            return;
        for (const CodeName<Code>& row : names) {
            if (equalIgnoringAsciiCase(text, row.name)) {
                field = row.code;
                return;
            }
        }
    }

    // The name attributes of the image elements of a list, in their order;
    // elements without one are skipped. One walk: a lookup by index for each
    // child would walk the list again at every index past the last image.
    std::vector<std::string> readImageList(const char* list)
    {
        std::vector<std::string> names;
        const std::string listPath = std::string(kPrefix) + list;
        const tinyxml2::XMLElement* element = document.findNode(listPath.c_str(), false, nullptr);
        if (element == nullptr)
            return names;
        for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            const char* name = equalIgnoringAsciiCase(child->Name(), "image") ? child->Attribute("name") : nullptr;
            if (name != nullptr)
                names.emplace_back(name);
        }
        return names;
    }

private:
    DomXMLFile& document;
};

// "max" leaves the default -1; otherwise a whole number, as on the command line.
std::string readMipCount(MetadataReader& reader, int32_t& numMipmaps)
{
    std::string text;
    if (!reader.read("numMipmaps", text) || equalIgnoringAsciiCase(text, "max") || parseMipCount(text, numMipmaps))
        return std::string();
    return "its numMipmaps " + quoted(text) + " is neither max nor a whole number from -1 up";
}

std::string canonical(const std::string& path)
{
    std::string result;
    canonicalizePath(path, result);
    return result;
}

// The explicit images, or else the first default source that exists, or else
// the base with ".png". Existing default sources that explicit images leave out
// are reported.
std::vector<std::string> findSources(MetadataReader& reader, const std::string& path, const std::string& directory,
                                     const std::string& base)
{
    std::vector<std::string> sources;
    for (const std::string& name : reader.readImageList("images")) {
        std::string resolved;
        resolveRelativePath(directory, name, resolved);
        sources.push_back(canonical(resolved));
    }
    std::vector<std::string> candidates;
    for (const char* ending : kSourceEndings) {
        if (getPathType(base + ending) == PATH_FILE)
            candidates.push_back(base + ending);
    }
    if (sources.empty()) {
        sources.push_back(candidates.empty() ? base + ".png" : candidates.front());
        return sources;
    }
    for (const std::string& candidate : candidates) {
        const std::string lowerCandidate = toLowerAscii(canonical(candidate));
        bool named = false;
        for (const std::string& source : sources)
            named = named || toLowerAscii(source) == lowerCandidate;
        if (!named)
            Log::getInstance().warning(
                "Warning: The meta file %s has explicit source image references, but image %s "
                "is not referenced and will not be converted.\n",
                path.c_str(), candidate.c_str());
    }
    return sources;
}

// Empty when every key read, else the reason the file is refused.
std::string readKeys(MetadataReader& reader, TextureJob& job)
{
    reader.readBool("srgb", job.srgb);
    std::string refusal = readMipCount(reader, job.numMipmaps);
    if (!refusal.empty())
        return refusal;
    std::string text;
    if (reader.read("hasExistingMipmaps", text))
        job.hasExistingMipmaps = equalIgnoringAsciiCase(text, "true") ? ExistingMipmaps::YES : ExistingMipmaps::NO;
    for (const auto& [key, field] : {std::make_pair("signedDistanceWidth", &job.signedDistanceWidth),
                                     std::make_pair("downScaleFactor", &job.downScaleFactor)}) {
        refusal = reader.readFloat(key, *field);
        if (!refusal.empty())
            return refusal;
    }
    reader.readBool("mipmapAlphaBoost", job.mipmapAlphaBoost);
    if (reader.read("mipmapAlphaBoostThresholds", text)) {
        // Every part counts, also an empty one, which reads as 0; any other
        // part is a number.
        std::vector<std::string> parts;
        split(text, ";", parts, false, false);
        for (const std::string& part : parts) {
            float threshold = 0.0f;
            if (!trim(part).empty() && !parseDecimalFloat(part, threshold))
                return MetadataReader::notANumber("mipmapAlphaBoostThresholds", part);
            job.mipmapAlphaBoostThresholds.push_back(threshold);
        }
    }
    reader.readNamed("normalMapFormat", normalMapFormatNames, job.normalMapFormat);
    reader.readBool("normalizeImage", job.normalizeImage);
    reader.readBool("normalizeMipmaps", job.normalizeMipmaps);
    if (reader.read("format", text)) {
        for (const TargetFormatInfo& row : targetFormats) {
            if (equalIgnoringAsciiCase(text, row.name)) {
                job.format = row.id;
                break;
            }
        }
    }
    reader.readNamed("quality", qualityNames, job.quality);
    reader.readNamed("idealOrigin", idealOriginNames, job.idealOrigin);
    reader.readNamed("textureType", textureTypeNames, job.textureType);
    reader.readNamed("roughnessChannel", roughnessChannelNames, job.roughnessChannel);

    // Also for the default roughness channel of an all-specular texture.
    if (job.roughnessChannel != RoughnessChannel::NONE) {
        // Unlike the images, these stay relative to the working directory.
        for (const std::string& name : reader.readImageList("normalMapImages"))
            job.normalMapFiles.push_back(canonical(name));
        job.sourceNormalMapFormat = job.normalMapFormat;
        reader.readNamed("sourceNormalMapFormat", normalMapFormatNames, job.sourceNormalMapFormat);
    }
    return std::string();
}

// The XML layer has logged the details of a parse error already.
const char* whyNotLoaded(const std::string& path, DomXMLFile::LoadFailure failure)
{
    switch (failure) {
    case DomXMLFile::LoadFailure::empty: return "it is empty";
    case DomXMLFile::LoadFailure::notRead: return "it cannot be read";
    case DomXMLFile::LoadFailure::notParsed: return "it is not well-formed XML";
    default: break;
    }
    switch (getPathType(path)) {
    case PATH_DIRECTORY: return "it is a directory";
    case PATH_FILE: return "it cannot be opened";
    default: break;
    }
    if (pathExists(path))
        return "it is not a regular file";
    return pathEntryExists(path) ? "it is a symbolic link that leads nowhere" : "it does not exist";
}

// A file that is there but cannot be opened or read: the system's reason too.
std::string whyNotLoaded(const std::string& path, const DomXMLFile& document)
{
    std::string reason = whyNotLoaded(path, document.getLoadFailure());
    const bool unreadable = reason == "it cannot be opened" || reason == "it cannot be read";
    if (unreadable && document.getLoadError() != 0)
        reason += ": " + osErrorText(document.getLoadError());
    return reason;
}

}  // namespace

bool loadMetadataFile(const std::string& path, const TextureArchitecture& architecture, TextureJob& job, bool& ignored,
                      std::vector<std::string> sources)
{
    // Taken before the file is read: a change after this is newer than what the job follows.
    const SettingsFileState state = SettingsFileState::of(path);
    auto document = std::make_unique<DomXMLFile>();
    std::string reason;
    if (!document->load(path))
        reason = whyNotLoaded(path, *document);
    else if (!document->hasValue("metadata"))
        reason = "its root element is not metadata";
    if (!reason.empty()) {
        Log::getInstance().error("Error: Failed to load metadata file: %s (%s).\n", path.c_str(), reason.c_str());
        return false;
    }
    MetadataReader reader(*document);
    std::string directory;
    getDirectory(path, directory);

    std::string text;
    if (reader.read("ignore", text) && equalIgnoringAsciiCase(text, "true")) {
        ignored = true;
        return true;
    }

    const std::string base = path.substr(0, path.size() >= 4 ? path.size() - 4 : 0);
    if (sources.empty())
        sources = findSources(reader, path, directory, base);

    // Filled aside: a file refused for one of its values writes nothing.
    TextureJob filled;
    filled.initFromSources(base + architecture.extension, std::move(sources));
    // A texture described by its metadata file never follows an existing DDS file.
    filled.takeMetadataFromDds = false;
    filled.metadataFile = path;
    filled.metadataFileState = state;
    const std::string refusal = readKeys(reader, filled);
    if (!refusal.empty()) {
        Log::getInstance().error("Error: Failed to load metadata file: %s (%s).\n", path.c_str(), refusal.c_str());
        return false;
    }
    job = std::move(filled);
    ignored = false;
    return true;
}
