// The readers under fuzzing, by the name of their corpus in tests/fuzz/corpus.
// Each image target takes the bytes as a whole file and reads them with both
// row orders into fresh descriptors. A reader must read (texels delivered) or
// refuse (no texels left behind); the sanitizers report anything worse. The
// libFuzzer targets and the corpus replay of the plain test run share this table.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/glimmark/batch/metadata_file.h"
#include "app/glimmark/batch/settings.h"
#include "app/glimmark/job/texture_job.h"
#include "base/2d/dds_file.h"
#include "base/2d/hdr_file.h"
#include "base/2d/image_file.h"
#include "base/2d/jpeg_file.h"
#include "base/2d/mx2d_file.h"
#include "base/2d/png_file.h"
#include "base/io/dom_xml_file.h"
#include "base/io/file.h"
#include "base/log/log.h"

inline bool readerKeepsItsContract(bool (*reader)(const std::string&, const uint8_t*, uint32_t, bool, ImageDescriptor&),
                                   const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return true;
    for (const bool flip : {false, true}) {
        ImageDescriptor descriptor;
        const bool read = reader("fuzz", data, uint32_t(size), flip, descriptor);
        if (read != (descriptor.data != nullptr) || (read && descriptor.dataSize == 0))
            return false;
    }
    return true;
}

// Every text logged while it is registered.
class FuzzLogSink : public ILogSink {
public:
    FuzzLogSink() { Log::getInstance().addSink(this); }
    ~FuzzLogSink() override { Log::getInstance().removeSink(this); }
    FuzzLogSink(const FuzzLogSink&) = delete;
    FuzzLogSink& operator=(const FuzzLogSink&) = delete;
    void info(const char* text, uint32_t length) override { texts.emplace_back(text, length); }
    void warning(const char* text, uint32_t length) override { texts.emplace_back(text, length); }
    void error(const char* text, uint32_t length) override { texts.emplace_back(text, length); }
    bool reset() override { return true; }

    // Each text one whole line: "Error: " or "Warning: " up to its only line end.
    bool wholeMessages(bool errorsAllowed) const
    {
        for (const std::string& text : texts) {
            const bool error = text.rfind("Error: ", 0) == 0;
            if ((!error || !errorsAllowed) && text.rfind("Warning: ", 0) != 0)
                return false;
            if (text.find('\n') != text.size() - 1)
                return false;
        }
        return true;
    }

    std::vector<std::string> texts;
};

// A folder of this process's own for the files that the XML readers open by
// path, with an empty "fuzz.png" beside the metadata file, so that a file with
// explicit images also reports a default source it leaves out.
class FuzzFolder {
public:
    FuzzFolder()
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/glimmark_fuzz_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            return;
        path = pattern + "/";
        FileSystem::getInstance().addLoader(std::make_unique<NativeFileLoader>());
        if (!write("fuzz.png", nullptr, 0))
            path.clear();
    }
    ~FuzzFolder()
    {
        if (path.empty())
            return;
        for (const char* name : {"fuzz.png", "fuzz.mxm", "glimmark.xml"})
            unlink((path + name).c_str());
        rmdir(path.c_str());
    }
    FuzzFolder(const FuzzFolder&) = delete;
    FuzzFolder& operator=(const FuzzFolder&) = delete;

    bool write(const char* name, const uint8_t* data, size_t size) const
    {
        FILE* file = fopen((path + name).c_str(), "wb");
        if (file == nullptr)
            return false;
        const bool written = size == 0 || fwrite(data, 1, size, file) == size;
        return fclose(file) == 0 && written;
    }

    std::string path;  // empty when the folder could not be made
};

// The bytes as a metadata file found by a directory scan (no sources given, so
// its image lists are read) and as the settings file, through the functions
// the program calls. A metadata file that loads gives a job with a target and
// sources, or is ignored and leaves the job as it was; one that does not
// leaves the job as it was and says why on its last error line. Every message
// is whole.
inline bool xmlReadersKeepTheirContract(const uint8_t* data, size_t size)
{
    static const FuzzFolder folder;
    if (folder.path.empty())
        return false;
    if (!folder.write("fuzz.mxm", data, size) || !folder.write("glimmark.xml", data, size))
        return false;
    {
        FuzzLogSink log;
        TextureJob job;
        bool ignored = false;
        const bool loaded =
            loadMetadataFile(folder.path + "fuzz.mxm", textureArchitectures[kArchitectureDds], job, ignored, {});
        const bool filled = !job.targetFile.empty() && !job.sourceFiles.empty();
        const bool untouched = job.targetFile.empty() && job.sourceFiles.empty();
        if (loaded && !(ignored ? untouched : filled))
            return false;
        if (!loaded && (ignored || !untouched || log.texts.empty() ||
                        log.texts.back().rfind("Error: Failed to load metadata file: ", 0) != 0))
            return false;
        if (!log.wholeMessages(!loaded))
            return false;
    }
    FuzzLogSink log;
    std::unique_ptr<DomXMLFile> document;
    std::string filter;
    const bool loaded = loadSettingsFile(folder.path + "glimmark.xml", document, filter);
    if (loaded != (document != nullptr) || (!loaded && !filter.empty()))
        return false;
    return log.wholeMessages(!loaded) &&
           (loaded || (!log.texts.empty() && log.texts.back().rfind("Error: Failed to load settings file: ", 0) == 0));
}

struct FuzzTarget {
    const char* name;
    bool (*keepsContract)(const uint8_t* data, size_t size);
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"dds", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(readDdsImage, d, s); }},
    {"mx2d", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(readMx2dImage, d, s); }},
    {"png", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(readPng, d, s); }},
    {"jpeg", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(readJpeg, d, s); }},
    {"hdr", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(readHdr, d, s); }},
    // Recognition by content in front of every reader.
    {"image_file", [](const uint8_t* d, size_t s) { return readerKeepsItsContract(decodeImage, d, s); }},
    // The metadata and settings files: the XML parse and every key read.
    {"mxm_settings", xmlReadersKeepTheirContract},
};

inline const FuzzTarget* findFuzzTarget(const char* name)
{
    for (const FuzzTarget& target : kFuzzTargets)
        if (std::strcmp(target.name, name) == 0)
            return &target;
    return nullptr;
}
