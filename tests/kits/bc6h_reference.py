# A BC6H block decoder written from the public description of the format
# (Direct3D 11 BC6H), kept apart from the kit's decoder so that each checks the
# other.
#
#   bc6h_reference.py BLOCKS SIGNED OUT
# BLOCKS holds 16-byte blocks; SIGNED is 0 or 1; OUT receives, per block, 16
# texels of R, G, B half-float bits (little-endian uint16), texel t at column
# t % 4, row t // 4.
import sys

import numpy as np

# Bit layouts as the description lists them, after the mode bits. "rw[9:0]" is
# bits 0 to 9 of the red of endpoint w, stored from bit 0 up; "rw[10:15]" stores
# bit 15 first, down to bit 10. Endpoints w, x (region 0) and y, z (region 1).
TWO_REGION = {
    0b00: (10, (5, 5, 5), "gy[4] by[4] bz[4] rw[9:0] gw[9:0] bw[9:0] rx[4:0] gz[4] gy[3:0] gx[4:0] bz[0] "
                          "gz[3:0] bx[4:0] bz[1] by[3:0] ry[4:0] bz[2] rz[4:0] bz[3]"),
    0b01: (7, (6, 6, 6), "gy[5] gz[4] gz[5] rw[6:0] bz[0] bz[1] by[4] gw[6:0] by[5] bz[2] gy[4] bw[6:0] "
                         "bz[3] bz[5] bz[4] rx[5:0] gy[3:0] gx[5:0] gz[3:0] bx[5:0] by[3:0] ry[5:0] rz[5:0]"),
    0b00010: (11, (5, 4, 4), "rw[9:0] gw[9:0] bw[9:0] rx[4:0] rw[10] gy[3:0] gx[3:0] gw[10] bz[0] gz[3:0] "
                             "bx[3:0] bw[10] bz[1] by[3:0] ry[4:0] bz[2] rz[4:0] bz[3]"),
    0b00110: (11, (4, 5, 4), "rw[9:0] gw[9:0] bw[9:0] rx[3:0] rw[10] gz[4] gy[3:0] gx[4:0] gw[10] gz[3:0] "
                             "bx[3:0] bw[10] bz[1] by[3:0] ry[3:0] bz[0] bz[2] rz[3:0] gy[4] bz[3]"),
    0b01010: (11, (4, 4, 5), "rw[9:0] gw[9:0] bw[9:0] rx[3:0] rw[10] by[4] gy[3:0] gx[3:0] gw[10] bz[0] "
                             "gz[3:0] bx[4:0] bw[10] by[3:0] ry[3:0] bz[1] bz[2] rz[3:0] bz[4] bz[3]"),
    0b01110: (9, (5, 5, 5), "rw[8:0] by[4] gw[8:0] gy[4] bw[8:0] bz[4] rx[4:0] gz[4] gy[3:0] gx[4:0] bz[0] "
                            "gz[3:0] bx[4:0] bz[1] by[3:0] ry[4:0] bz[2] rz[4:0] bz[3]"),
    0b10010: (8, (6, 5, 5), "rw[7:0] gz[4] by[4] gw[7:0] bz[2] gy[4] bw[7:0] bz[3] bz[4] rx[5:0] gy[3:0] "
                            "gx[4:0] bz[0] gz[3:0] bx[4:0] bz[1] by[3:0] ry[5:0] rz[5:0]"),
    0b10110: (8, (5, 6, 5), "rw[7:0] bz[0] by[4] gw[7:0] gy[5] gy[4] bw[7:0] gz[5] bz[4] rx[4:0] gz[4] "
                            "gy[3:0] gx[5:0] gz[3:0] bx[4:0] bz[1] by[3:0] ry[4:0] bz[2] rz[4:0] bz[3]"),
    0b11010: (8, (5, 5, 6), "rw[7:0] bz[1] by[4] gw[7:0] by[5] gy[4] bw[7:0] bz[5] bz[4] rx[4:0] gz[4] "
                            "gy[3:0] gx[4:0] bz[0] gz[3:0] bx[5:0] by[3:0] ry[4:0] bz[2] rz[4:0] bz[3]"),
    0b11110: (6, None, "rw[5:0] gz[4] bz[0] bz[1] by[4] gw[5:0] gy[5] by[5] bz[2] gy[4] bw[5:0] gz[5] bz[3] "
                       "bz[5] bz[4] rx[5:0] gy[3:0] gx[5:0] gz[3:0] bx[5:0] by[3:0] ry[5:0] rz[5:0]"),
}
ONE_REGION = {
    0b00011: (10, None, "rw[9:0] gw[9:0] bw[9:0] rx[9:0] gx[9:0] bx[9:0]"),
    0b00111: (11, (9, 9, 9), "rw[9:0] gw[9:0] bw[9:0] rx[8:0] rw[10] gx[8:0] gw[10] bx[8:0] bw[10]"),
    0b01011: (12, (8, 8, 8), "rw[9:0] gw[9:0] bw[9:0] rx[7:0] rw[10:11] gx[7:0] gw[10:11] bx[7:0] bw[10:11]"),
    0b01111: (16, (4, 4, 4), "rw[9:0] gw[9:0] bw[9:0] rx[3:0] rw[10:15] gx[3:0] gw[10:15] bx[3:0] bw[10:15]"),
}

# Region of each texel (bit t of the mask: texel t in region 1) and the anchor
# texel of region 1, for the 32 shapes.
SHAPES = [
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80,
    0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000,
    0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE,
    0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C,
]
ANCHORS = [15] * 17 + [2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2]

WEIGHTS = {
    3: [0, 9, 18, 27, 37, 46, 55, 64],
    4: [0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64],
}


def parse(layout):
    """(channel, endpoint, bit) in stored order."""
    order = []
    for field in layout.split():
        name, bits = field[:2], field[3:-1]
        if ":" in bits:
            first, last = (int(v) for v in bits.split(":"))
            step = 1 if last <= first else -1
            stored = range(last, first + step, step)
        else:
            stored = [int(bits)]
        order += [("rgb".index(name[0]), "wxyz".index(name[1]), b) for b in stored]
    return order


def sign_extend(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value & (1 << (bits - 1)) else value


def unquantize(q, bits, signed):
    if not signed:
        if bits >= 15:
            return q
        if q == 0:
            return 0
        if q == (1 << bits) - 1:
            return 0xFFFF
        return ((q << 16) + 0x8000) >> bits
    if bits >= 16:
        return q
    magnitude = -q if q < 0 else q
    if magnitude == 0:
        value = 0
    elif magnitude >= (1 << (bits - 1)) - 1:
        value = 0x7FFF
    else:
        value = ((magnitude << 15) + 0x4000) >> (bits - 1)
    return -value if q < 0 else value


def finish(values, signed):
    """Interpolated values to half-float bits."""
    if not signed:
        return ((values * 31) >> 6).astype(np.uint16)
    magnitude = (np.abs(values) * 31) >> 5
    return np.where(values < 0, magnitude | 0x8000, magnitude).astype(np.uint16)


def decode_block(block, signed):
    bits = np.unpackbits(np.frombuffer(block, dtype=np.uint8), bitorder="little").astype(np.int64)

    def take(start, count):
        return int(sum(int(bits[start + i]) << i for i in range(count)))

    mode = take(0, 2)
    table = TWO_REGION
    if mode > 1:
        mode = take(0, 5)
        table = TWO_REGION if mode in TWO_REGION else ONE_REGION
    if mode not in table:
        return np.zeros((16, 3), dtype=np.uint16)  # reserved mode
    precision, deltas, layout = table[mode]
    regions = 2 if table is TWO_REGION else 1
    position = 2 if mode < 2 else 5
    stored = np.zeros((4, 3), dtype=np.int64)
    for channel, endpoint, bit in parse(layout):
        stored[endpoint][channel] |= int(bits[position]) << bit
        position += 1
    shape = 0
    if regions == 2:
        shape = take(position, 5)
        position += 5

    ends = np.zeros((4, 3), dtype=np.int64)
    for e in range(2 * regions):
        for c in range(3):
            value = int(stored[e][c])
            if deltas is not None and e > 0:
                value = (int(stored[0][c]) + sign_extend(value, deltas[c])) & ((1 << precision) - 1)
            if signed:
                value = sign_extend(value, precision)
            ends[e][c] = unquantize(value, precision, signed)

    index_bits = 3 if regions == 2 else 4
    weights = np.array(WEIGHTS[index_bits], dtype=np.int64)
    region = [(SHAPES[shape] >> t) & 1 if regions == 2 else 0 for t in range(16)]
    anchors = {0, ANCHORS[shape]} if regions == 2 else {0}
    out = np.zeros((16, 3), dtype=np.int64)
    for t in range(16):
        count = index_bits - (1 if t in anchors else 0)
        w = weights[take(position, count)]
        position += count
        a, b = ends[2 * region[t]], ends[2 * region[t] + 1]
        out[t] = ((64 - w) * a + w * b + 32) >> 6
    assert position == 128
    return finish(out, signed)


def main():
    data = open(sys.argv[1], "rb").read()
    signed = sys.argv[2] == "1"
    decoded = [decode_block(data[i:i + 16], signed) for i in range(0, len(data), 16)]
    np.concatenate(decoded).astype("<u2").tofile(sys.argv[3])


main()
