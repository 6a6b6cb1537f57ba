# A BC4 block decoder written from the public description of the format
# (Direct3D 10 BC4 UNORM and SNORM), rounding each value to the nearest byte as
# the format's exact interpolation gives it, kept apart from the kit's code.
#
#   bc4_reference.py BLOCKS SIGNED OUT
# BLOCKS holds 8-byte blocks (BC5: the red block, then the green one, as two
# blocks); SIGNED is 0 or 1; OUT receives 16 bytes per block, texel t at
# column t % 4, row t // 4 (signed: two's complement).
import sys

import numpy as np


def palette(e0, e1, signed):
    if signed:
        # -128 reads as -1.0 like -127; the order of the stored bytes picks the form.
        eight = e0 > e1
        e0, e1 = max(e0, -127), max(e1, -127)
        low, high = -127, 127
    else:
        eight = e0 > e1
        low, high = 0, 255
    if eight:
        between = [((7 - k) * e0 + k * e1) / 7.0 for k in range(1, 7)]
        values = [e0, e1] + between
    else:
        between = [((5 - k) * e0 + k * e1) / 5.0 for k in range(1, 5)]
        values = [e0, e1] + between + [low, high]
    # Exact values never fall halfway between two bytes (sevenths and fifths).
    return np.floor(np.array(values, dtype=np.float64) + 0.5).astype(np.int64)


def main():
    data = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, 8)
    signed = sys.argv[2] == "1"
    out = np.zeros((len(data), 16), dtype=np.int64)
    for b, block in enumerate(data):
        if signed:
            e0, e1 = int(np.int8(block[0])), int(np.int8(block[1]))
        else:
            e0, e1 = int(block[0]), int(block[1])
        values = palette(e0, e1, signed)
        codes = int.from_bytes(bytes(block[2:8]), "little")
        out[b] = [values[(codes >> (3 * t)) & 7] for t in range(16)]
    (out & 0xFF).astype(np.uint8).tofile(sys.argv[3])


main()
