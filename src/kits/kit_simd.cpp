#include "kits/kit_simd.h"

#include <algorithm>
#include <atomic>

namespace {

KitSimd detect()
{
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return KitSimd::avx2;
    return KitSimd::sse2;
#else
    return KitSimd::plain;
#endif
}

// Every thread computes the same value, so a race on first use is harmless;
// the atomic keeps it defined.
std::atomic<uint32_t> forced{UINT32_MAX};

}  // namespace

KitSimd kitSimdSupported()
{
    static const KitSimd best = detect();
    return best;
}

KitSimd kitSimd()
{
    const uint32_t f = forced.load(std::memory_order_relaxed);
    return f == UINT32_MAX ? kitSimdSupported() : KitSimd(f);
}

void forceKitSimdForTesting(KitSimd simd)
{
    forced.store(std::min(uint32_t(simd), uint32_t(kitSimdSupported())), std::memory_order_relaxed);
}

void resetKitSimdForTesting() { forced.store(UINT32_MAX, std::memory_order_relaxed); }
