// Fuzz target: the JPEG reader.
#include "base/2d/jpeg_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(readJpeg, data, size);
}
