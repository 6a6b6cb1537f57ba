// A libFuzzer target: the reader of the table row that GLIMMARK_FUZZ_TARGET names.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FuzzTarget* const target = findFuzzTarget(GLIMMARK_FUZZ_TARGET);
    if (target == nullptr || !target->keepsContract(data, size))
        __builtin_trap();
    return 0;
}
