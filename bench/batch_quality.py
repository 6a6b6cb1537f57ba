#!/usr/bin/python3
"""Quality of one encoder's results over a folder of PNG sources, for batch_bench.sh.

    batch_quality.py KIND FOLDER SUFFIX

KIND is bc1, bc7 or astc; each source NAME.png has its result NAME + SUFFIX (a DDS
file for bc1 and bc7; for astc an .astc file or the system's MX2D container).
Prints the RGB and alpha PSNR in dB over every texel of the folder together, the
top level only. BC1 is decoded here with its thirds rounded to the nearest byte,
BC7 by Pillow, ASTC by the astcenc command: the same decoder for every encoder.
"""
import glob
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from PIL import Image


def dds_blocks(data):
    if data[:4] != b"DDS ":
        raise ValueError("not a DDS file")
    header = 148 if data[84:88] == b"DX10" else 128
    height, width = struct.unpack_from("<II", data, 12)
    return width, height, data[header:]


def widen565(c):
    r, g, b = (c >> 11) & 31, (c >> 5) & 63, c & 31
    return np.stack([(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)], axis=-1).astype(np.int32)


def decode_bc1(path):
    width, height, blocks = dds_blocks(open(path, "rb").read())
    bw, bh = (width + 3) // 4, (height + 3) // 4
    raw = np.frombuffer(blocks[: bw * bh * 8], dtype="<u4").reshape(bh * bw, 2)
    c0, c1 = (raw[:, 0] & 0xFFFF).astype(np.int32), (raw[:, 0] >> 16).astype(np.int32)
    p0, p1 = widen565(c0), widen565(c1)
    four = (c0 > c1)[:, None]
    palette = np.stack([p0, p1,
                        np.where(four, (2 * p0 + p1 + 1) // 3, (p0 + p1 + 1) // 2),
                        np.where(four, (p0 + 2 * p1 + 1) // 3, 0)], axis=1)  # blocks, 4, 3
    codes = (raw[:, 1][:, None] >> (2 * np.arange(16, dtype=np.uint32))) & 3  # blocks, 16
    texels = np.take_along_axis(palette, codes[:, :, None].astype(np.int64), axis=1)  # blocks, 16, 3
    image = texels.reshape(bh, bw, 4, 4, 3).transpose(0, 2, 1, 3, 4).reshape(bh * 4, bw * 4, 3)
    rgba = np.full((bh * 4, bw * 4, 4), 255, dtype=np.uint8)
    rgba[..., :3] = image
    return rgba[:height, :width]


def decode_pillow(path):
    image = Image.open(path)
    image.load()
    return np.array(image.convert("RGBA"))


def astc_from_mx2d(path, out):
    """The one level of an MX2D container of ASTC 6x6 blocks, as an .astc file."""
    data = open(path, "rb").read()
    if data[:4] != b"MX2D":
        raise ValueError("not an MX2D file")
    width, height = struct.unpack_from("<II", data, 12)
    sizes = struct.unpack_from("<4I", data, 36)
    blocks_size = ((width + 5) // 6) * ((height + 5) // 6) * 16
    # Results without mip levels: one segment, right after the 80-byte header,
    # deflated unless that saved too little.
    present = [s for s in sizes if s]
    if len(present) != 1:
        raise ValueError("%s: not a single level" % path)
    segment = data[80: 80 + present[0]]
    try:
        level = zlib.decompress(segment)
    except zlib.error:
        level = segment
    origin = struct.unpack_from("<I", data, 72)[0]
    header = struct.pack("<I4B", 0x5CA1AB13, 6, 6, 1, 0)[:7]
    header += width.to_bytes(3, "little") + height.to_bytes(3, "little") + (1).to_bytes(3, "little")
    open(out, "wb").write(header + level[:blocks_size])
    return origin == 1


def decode_astc(path, scratch):
    flip = False
    if not path.endswith(".astc"):
        flip = astc_from_mx2d(path, os.path.join(scratch, "in.astc"))
        path = os.path.join(scratch, "in.astc")
    png = os.path.join(scratch, "out.png")
    subprocess.run(["astcenc", "-dl", path, png, "-silent"], check=True, stdout=subprocess.DEVNULL)
    rgba = decode_pillow(png)
    return rgba[::-1] if flip else rgba


def main():
    kind, folder, suffix = sys.argv[1:4]
    squared = np.zeros(4)
    texels = 0
    with tempfile.TemporaryDirectory() as scratch:
        for source in sorted(glob.glob(os.path.join(folder, "*.png"))):
            result = source[:-4] + suffix
            reference = np.array(Image.open(source).convert("RGBA")).astype(np.float64)
            if kind == "bc1":
                decoded = decode_bc1(result)
            elif kind == "bc7":
                decoded = decode_pillow(result)
            else:
                decoded = decode_astc(result, scratch)
            if decoded.shape != reference.shape:
                sys.exit("batch_quality: %s is %s, its source %s" % (result, decoded.shape, reference.shape))
            squared += ((reference - decoded.astype(np.float64)) ** 2).sum(axis=(0, 1))
            texels += reference.shape[0] * reference.shape[1]

    def psnr(total, channels):
        mse = total / (texels * channels)
        return 99.0 if mse <= 0 else 10 * math.log10(255.0 * 255.0 / mse)

    print("%.2f %.2f" % (psnr(squared[:3].sum(), 3), psnr(squared[3], 1)))


if __name__ == "__main__":
    main()
