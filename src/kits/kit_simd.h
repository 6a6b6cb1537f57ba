// The instruction sets the kits' encoders may use, chosen once per process.
//
// Every path computes the same integers (or the same floats in the same order),
// so the blocks do not depend on the path taken: results are shared across
// machines. The choice is made here only; tests force each path in turn and
// compare it with the plain one.
#pragma once

#include <cstdint>

enum class KitSimd : uint32_t {
    plain = 0,  // portable C++
    sse2 = 1,   // always there on x86-64
    avx2 = 2,   // chosen at run time where the processor has it
};

// The best path the processor offers, or the one forced for testing.
KitSimd kitSimd();

// The best path the processor offers, whatever is forced.
KitSimd kitSimdSupported();

// Test seam: forces a path (at most kitSimdSupported()); process-wide, so set it
// before work starts. resetKitSimdForTesting() restores the processor's best.
void forceKitSimdForTesting(KitSimd simd);
void resetKitSimdForTesting();
