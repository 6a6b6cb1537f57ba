// Fuzz target: the DDS reader.
#include "base/2d/dds_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(readDdsImage, data, size);
}
