// Fuzz target: the MX2D container reader.
#include "base/2d/mx2d_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(readMx2dImage, data, size);
}
