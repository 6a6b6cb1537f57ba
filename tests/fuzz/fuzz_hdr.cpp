// Fuzz target: the Radiance HDR reader.
#include "base/2d/hdr_file.h"
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzzReader(readHdr, data, size);
}
