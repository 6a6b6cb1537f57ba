// BC7 compression kit: BC7 blocks of an RGBA8 surface, steered by a settings record.
//
// What it provides: the surface compression DDSConverter calls for PF_BC7 and
// PF_BC7_A, with the settings record it fills and the profiles it fills it from.
//   - bc7KitCompressBlocks(surface, blocks, settings): one 16-byte block per
//     4 x 4 texels, blocks in row order, left to right and top to bottom;
//   - bc7KitProfile*(settings): the ultra-fast, fast, basic and slow profiles,
//     opaque and alpha.
// How: every block tries the modes the record enables, each subset through the
// kit's fit (kits/bc7_fit.h: nearest colours searched in AVX2 where the
// processor has it, with the same result as the plain search), and keeps the
// one with the smallest squared error over the record's channels. Two- and
// three-subset modes rank their partitions by the BC7 block encoder's cheap
// estimate (base/3d/bc7_encoder.h, worked out here in one pass over the block;
// the two-subset modes share one ranking) and fit only the best few; modes 4
// and 5 try each channel the record names as the separate one. At refinement
// counts of 4 a fit stops after its first quantisation when that is far above
// what it may still add, and each fit that comes near the best is polished
// (selectors stretched and refitted, single codes moved by one, p-bits
// flipped); with a partition search the winner is polished further. With four
// channels at those counts, alpha's extra mode (7) and rotation are paid for:
// rotations whose colour channels lie well farther from their line than the
// best rotation's are not fitted, nor, in noisy blocks (where that distance is
// most of the error), partitions whose subsets lie farther from theirs than
// the nearest partition's; in blocks with alpha, modes 4 and 5, which usually
// win there, come first and bound the partition search, and the winner's
// stretch reaches half as far. The
// estimates run eight partitions at a time in AVX2 and the quantisation in SSE2
// where kitSimd() allows, with the plain path's integers and floats. With three
// channels alpha is ignored and every block decodes with alpha 255 (the p-bits
// of modes 6 and 7 are then 1, which costs a little colour precision that
// encoders storing alpha 254 keep).
// A width or height that is not a multiple of 4 gets partial blocks at the right
// and bottom, filled by repeating the edge texels.
//
// Threads: bc7KitCompressBlocks runs on the calling thread only and shares
// nothing but constant tables; any number of threads may call at once, on one
// surface (different blocks) or many.
// bc7KitCompressBlocksParallel shares the block rows among threads of its own
// (kits/kit_rows.h). The same texels and settings always give the same bytes,
// whatever the thread count.
//
// Errors: false, and an "Error: ..." line in the log (the caller has no message
// of its own for a refused surface).
#pragma once

#include <cstdint>

// A surface in memory: four 8-bit components R, G, B, A per texel.
struct Bc7KitSurface {
    const uint8_t* texels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // bytes from one texel row to the next, at least width x 4
};

// The settings record, fields in this order; fill it with a profile. A record
// with every mode group off still gives valid blocks: mode 6.
struct Bc7KitSettings {
    // Mode-group switches: modes 0 and 2; modes 1 and 3 (plus mode 7 with four
    // channels); modes 4 and 5; mode 6.
    uint8_t modeSelection[4];
    int32_t refineIterations[8];  // least-squares refits per mode (0: the principal axis alone)
    uint8_t skipMode2;            // 1: mode 2 is not tried even with modes 0 and 2 on
    // Partitions asked for per block in modes 1, 3 and 7 (clamped to 1..64; the
    // three-subset modes take a quarter of mode 3's): the best estimates are
    // fitted, all up to 8, then one more for every 14 asked beyond (64 give 12).
    int32_t fastSkipThresholdMode1;
    int32_t fastSkipThresholdMode3;
    int32_t fastSkipThresholdMode7;
    // Modes 4 and 5 try channels mode45Channel0 .. channels - 1 as the separate
    // one (0 red, 1 green, 2 blue, 3 alpha).
    int32_t mode45Channel0;
    int32_t refineIterationsChannel;  // least-squares refits of the separate channel
    int32_t channels;                 // 3 (alpha decodes as 255) or 4
};

// The converter's profiles. Each zeroes the record and writes the profile.
void bc7KitProfileUltraFast(Bc7KitSettings& settings);
void bc7KitProfileFast(Bc7KitSettings& settings);
void bc7KitProfileBasic(Bc7KitSettings& settings);
void bc7KitProfileSlow(Bc7KitSettings& settings);
void bc7KitProfileAlphaUltraFast(Bc7KitSettings& settings);
void bc7KitProfileAlphaFast(Bc7KitSettings& settings);
void bc7KitProfileAlphaBasic(Bc7KitSettings& settings);
void bc7KitProfileAlphaSlow(Bc7KitSettings& settings);

// Bytes of the blocks of a width x height surface; 0 for a dimension below 1
// or a size beyond 32 bits.
uint32_t bc7KitBlocksSize(int32_t width, int32_t height);

// Compresses the surface into blocks, which must hold bc7KitBlocksSize bytes.
// False, with nothing written, for a null pointer, a dimension below 1, a
// stride below width x 4, or a size beyond 32 bits.
bool bc7KitCompressBlocks(const Bc7KitSurface& surface, uint8_t* blocks, const Bc7KitSettings& settings);

// The same bytes as bc7KitCompressBlocks, on up to threadCount threads (0: one
// per processor this process may use).
bool bc7KitCompressBlocksParallel(const Bc7KitSurface& surface, uint8_t* blocks, const Bc7KitSettings& settings,
                                  uint32_t threadCount);
