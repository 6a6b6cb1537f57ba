// Fuzz target: the PNG reader.
#include "base/2d/png_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(readPng, data, size);
}
