// Decoding of single 4 x 4 blocks of the BC1 to BC5 and BC7 formats and of whole
// BC1 to BC5 images, and the BC7 field record shared by the decoder, the block
// flips and the BC7 encoder.
//
// A tile is 16 RGBA8 texels (64 bytes), row by row from the top left: texel i
// sits at column i % 4, row i / 4. Blocks are read from caller memory of the
// format's block size (8 or 16 bytes). Every routine works only on its
// arguments and constant tables (decodeBCImage also reports refusals through
// the Log): any thread may call it.
#pragma once

#include <cstdint>

#include "base/3d/pixel_format.h"

// Decodes a width x height image of PF_BC1, PF_BC1_A, PF_BC2, PF_BC3, PF_BC4 or
// PF_BC5 into RGBA8 texels, row by row. The source holds ceil(width / 4) x
// ceil(height / 4) blocks, row by row; blocks on the right and bottom edges are
// decoded and clipped. BC2 and BC3 colour blocks always use four colours; BC4
// decodes as grey and BC5 as (red, green, green, 255). Zero sizes and other
// formats are refused with an error message and nothing written.
bool decodeBCImage(const uint8_t* source, PixelFormat format, uint8_t* destination, uint32_t width, uint32_t height);

// Decodes one block of PF_BC1, PF_BC1_A, PF_BC2, PF_BC3, PF_BC4, PF_BC5, PF_BC7
// or PF_BC7_A into a tile, as decodeBCImage decodes them (BC7 as the format
// says, an invalid block as 16 texels of 0). False for any other format, with
// nothing written and nothing logged.
bool decodeBCBlock(const uint8_t* block, PixelFormat format, uint8_t* tile);

// Writes all 16 texels. colour0 > colour1 selects four colours, otherwise three
// colours and black, whose alpha is 0 unless opaque is set.
void decodeBC1Block(const uint8_t* block, uint8_t* tile, bool opaque);

// Writes the alpha byte of each texel from a BC2 alpha block (8 bytes);
// the other components stay as they were.
void decodeBC2Alpha(const uint8_t* block, uint8_t* tile);

// channel 0 to 3 writes that component of each texel and leaves the others;
// channel 4 or more writes each texel as grey (v, v, v, 255).
void decodeBC4Block(const uint8_t* block, uint8_t* tile, uint32_t channel);

// The unpacked form of a BC7 block.
struct Bc7BlockFields {
    uint8_t mode = 0;
    uint8_t partition = 0;
    uint8_t rotation = 0;
    uint8_t indexSelector = 0;
    // Subset 0 endpoint 0, subset 0 endpoint 1, subset 1 endpoint 0, ...; RGBA as
    // stored, without the p-bit; alpha 255 in modes without alpha bits.
    uint8_t endpoints[6][4] = {};
    uint8_t pBits[6] = {};  // 0 or 1, in stored order
    uint8_t indices[16] = {};
    uint8_t secondaryIndices[16] = {};  // modes 4 and 5 only
};

// Red, green and blue of ((64 - w) * e0 + w * e1 + 32) >> 6 with the weight of
// index for 2-, 3- or 4-bit indices; any other width writes 0, 0, 0.
void interpolateBC7Color(const uint8_t* e0, const uint8_t* e1, uint32_t index, uint32_t indexBits, uint8_t* out);

// False for a block without a valid mode (first byte 0), with nothing filled.
// Fields the mode does not use are left alone.
bool unpackBC7Block(const uint8_t* block, Bc7BlockFields& fields);

// Writes all 128 bits of the block from the fields of fields.mode (0 to 7);
// the exact inverse of unpackBC7Block.
void packBC7Block(uint8_t* block, const Bc7BlockFields& fields);

// Decodes a BC7 block into a tile; an invalid block gives 16 texels of 0.
void decodeBC7Block(const uint8_t* block, uint8_t* tile);

// Decodes a BC7 block into 16 RGBA float texels (0..1), the texel of column x,
// row y stored at x + 4 * (3 - y): the block's vertical mirror. An invalid
// block gives 16 texels of 0.
void decodeBC7BlockFlipped(const uint8_t* block, float* texels);
