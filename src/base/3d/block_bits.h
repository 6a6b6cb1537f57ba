// The bit fields of a 16-byte block (BC6H, BC7), least significant bit first
// over the block read as one little-endian 128-bit number. Reading or writing
// past bit 127 is the caller's error: the layouts of both formats add up to
// exactly 128 bits.
#pragma once

#include <cstdint>
#include <cstring>

class BlockBitReader {
public:
    explicit BlockBitReader(const uint8_t* block) : bytes(block) {}
    // The next count bits (at most 32), the first of them the lowest.
    uint32_t read(uint32_t count)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i, ++position)
            value |= uint32_t((bytes[position >> 3] >> (position & 7)) & 1) << i;
        return value;
    }
    uint32_t getPosition() const { return position; }

private:
    const uint8_t* bytes;
    uint32_t position = 0;
};

// Zeroes the block, then appends fields from bit 0 on.
class BlockBitWriter {
public:
    explicit BlockBitWriter(uint8_t* block) : bytes(block) { std::memset(bytes, 0, 16); }
    // The low count bits of value (at most 32), the lowest first.
    void write(uint32_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i, ++position)
            bytes[position >> 3] = uint8_t(bytes[position >> 3] | (((value >> i) & 1) << (position & 7)));
    }
    uint32_t getPosition() const { return position; }

private:
    uint8_t* bytes;
    uint32_t position = 0;
};
