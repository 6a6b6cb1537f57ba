// BC7 block encoder: one 4 x 4 block of RGBA8 texels into mode 6 or mode 1.
//
// The vertical flip re-encodes here the BC7 blocks it cannot flip in place.
// Deterministic (the same texels always give the same block) and thread-safe:
// everything lives on the calling thread except bc7Mode1OptimalEndpoints, which
// is built exactly once on first use and read-only afterwards. No call needs a
// set-up call before it.
//
// The BC7 kit (kits/bc7_kit.h) fits its subsets with its own search and takes
// two things from here: estimateBC7PartitionError, the cheap estimate it ranks
// partitions by, and encodeBC7BlockBits, the bit writer of all eight modes. The
// steps of this encoder's own search are in bc7_encoder_internal.h.
#pragma once

#include <cstdint>

struct Bc7Color {
    uint8_t c[4];  // red, green, blue, alpha
};

// What encodeBC7BlockBits writes.
struct Bc7BlockResult {
    uint32_t mode = 0;
    uint32_t partition = 0;
    uint8_t selectors[16] = {};  // colour selectors
    Bc7Color low[3] = {};        // modes 4 and 5: colour codes in R, G, B, the separate channel's in A
    Bc7Color high[3] = {};
    uint32_t pBits[3][2] = {};  // per subset: low endpoint's, high endpoint's
    // Modes 4 and 5 only.
    uint32_t rotation = 0;            // 1 to 3: R, G or B exchanged with A
    uint32_t indexSelector = 0;       // mode 4: 1 gives colour the 3-bit indices
    uint8_t alphaSelectors[16] = {};  // the separate channel's selectors
};

struct Bc7OptimalEndpoint {
    uint16_t error;
    uint8_t low;
    uint8_t high;
};

// [value][p-bit]: the 6-bit endpoint codes whose mode-1 colour at selector 2
// comes nearest to the 8-bit value. Built on first call, exactly once.
using Bc7Mode1EndpointTable = Bc7OptimalEndpoint[256][2];
const Bc7Mode1EndpointTable& bc7Mode1OptimalEndpoints();

// texels: 16 RGBA8 texels (64 bytes), row by row from the top; block: 16 bytes out.
void encodeBC7Block(const uint8_t* texels, uint8_t* block);

// Estimated error of a partition: each subset on a palette of indexBits between
// its per-channel minimum and maximum, alpha included with withAlpha; stops once
// the sum exceeds errorBound.
uint64_t estimateBC7PartitionError(const Bc7Color* texels, uint32_t subsets, uint32_t partition, uint32_t indexBits,
                                   bool withAlpha, const uint32_t* channelWeights, uint64_t errorBound);

void encodeBC7BlockBits(uint8_t* block, const Bc7BlockResult& result);
