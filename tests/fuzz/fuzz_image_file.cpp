// Fuzz target: recognition by content and the reader it chooses.
#include "base/2d/image_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(decodeImage, data, size);
}
