// Little-endian fields of file headers, read and written through memcpy so that
// no unaligned or type-punned access happens. The build targets little-endian
// machines only.
#pragma once

#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "file fields are stored in host order");

inline uint16_t loadU16(const uint8_t* bytes)
{
    uint16_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

inline uint32_t loadU32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

inline void storeU16(uint8_t* bytes, uint16_t value) { std::memcpy(bytes, &value, sizeof(value)); }

inline void storeU32(uint8_t* bytes, uint32_t value) { std::memcpy(bytes, &value, sizeof(value)); }

// The 32-bit word of four characters as they lie in a file ("DDS ", "DXT1").
constexpr uint32_t fourCC(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}
