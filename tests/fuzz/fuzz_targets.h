// The readers under fuzzing, by the name of their corpus in tests/fuzz/corpus.
// Each target takes the bytes as a whole file and reads them with both row
// orders into fresh descriptors. A reader must read (texels delivered) or
// refuse (no texels left behind); the sanitizers report anything worse. The
// libFuzzer targets and the corpus replay of the plain test run share this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/2d/dds_file.h"
#include "base/2d/hdr_file.h"
#include "base/2d/image_file.h"
#include "base/2d/jpeg_file.h"
#include "base/2d/mx2d_file.h"
#include "base/2d/png_file.h"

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
};

inline const FuzzTarget* findFuzzTarget(const char* name)
{
    for (const FuzzTarget& target : kFuzzTargets)
        if (std::strcmp(target.name, name) == 0)
            return &target;
    return nullptr;
}
