// BC4: blocks of 4 x 4 texels of one channel, 8 bytes each (BC5 is two of
// them, red then green; BC3's alpha block is one). Unsigned values are bytes
// 0..255; signed ones are two's-complement bytes -127..127 (-128 is read as -127,
// which decodes the same).
//
// A block holds two endpoint bytes and a 3-bit code per texel. With the first
// endpoint above the second (signed: as signed values) the codes give eight
// values, the endpoints and six between them; otherwise six values, the
// endpoints and four between them, plus the two ends of the range (0 and 255,
// signed -127 and 127). The encoder tries both forms, starting from the block's
// range (and, for the six-value form, the range without the values at its ends)
// and refining the endpoints by least squares and by steps of one, and
// keeps the block with the least squared error as an exactly rounding decoder
// sees it (value between the endpoints rounded to the nearest byte, as the
// format defines it). The system's own BC4 decoder (base/3d/bc_decode.h)
// truncates instead; its values are at most 1 below these.
//
// Everything is pure over its arguments: any thread may call it, and the same
// input always gives the same block on every processor and instruction set.
#pragma once

#include <cstdint>

struct Bc4EncodeSettings {
    bool isSigned = false;
    // 0: the block's range as endpoints; 1: one least-squares refit of each form;
    // 2 (and above): two refits, then steps of one while they improve.
    uint32_t effort = 2;
};

// values: 16 texels row by row from the top left; texels whose bit in texelMask
// is clear (outside the image) do not count, a mask of 0 counts them all.
// Returns the block's squared error over the counted texels, as
// decodeBc4BlockExact decodes it.
uint32_t encodeBc4Block(const uint8_t* values, uint32_t texelMask, const Bc4EncodeSettings& settings, uint8_t* block);

// The 16 values of a block, each rounded to the nearest byte (signed: two's
// complement, -127..127).
void decodeBc4BlockExact(const uint8_t* block, bool isSigned, uint8_t* values);
