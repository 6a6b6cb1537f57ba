#!/usr/bin/python3
"""Makes the sample source textures of this folder, procedurally and the same
bytes on every run (fixed seeds, no third-party images).

    /usr/bin/python3 samples/make_samples.py

brick_diffuse.png   colour, converted in sRGB
brick_normal.png    the brick wall's normal map, renormalised per mip level
metal_specular.png  roughness in red, corrected with metal_normal.png
metal_normal.png    the metal plate's normal map
leaf_alpha.png      a mask, stored as a half-size signed distance field in BC4
rock.png, rock.mxm  a texture with alpha whose settings come from its metadata file
sky.hdr, sky.mxm    a Radiance HDR source, named by its metadata file, stored as BC6H
"""
import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def save_png(name, pixels):
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(os.path.join(HERE, name), optimize=True)


def normal_map(height, strength):
    """Tangent-space normals of a height field, packed into 0..255."""
    dy, dx = np.gradient(height.astype(np.float64))
    n = np.stack([-dx * strength, -dy * strength, np.ones_like(dx)], axis=-1)
    n /= np.linalg.norm(n, axis=-1, keepdims=True)
    return (n * 0.5 + 0.5) * 255.0 + 0.5


def bricks(size=128):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size, 0:size]
    row = y // 16
    offset = (row % 2) * 16
    mortar = ((y % 16) < 2) | (((x + offset) % 32) < 2)
    tint = rng.uniform(0.8, 1.2, size=(size // 16 + 1, size // 32 + 2))
    brick_tint = tint[row, (x + offset) // 32]
    noise = rng.normal(0.0, 8.0, size=(size, size))
    colour = np.stack([150 * brick_tint, 70 * brick_tint, 50 * brick_tint], axis=-1) + noise[..., None]
    colour[mortar] = [180, 175, 165]
    height = np.where(mortar, 0.0, 1.0) + rng.normal(0.0, 0.03, size=(size, size))
    save_png("brick_diffuse.png", colour)
    save_png("brick_normal.png", normal_map(height, 2.0))


def metal(size=128):
    rng = np.random.default_rng(2)
    y, x = np.mgrid[0:size, 0:size]
    # Rivets on a brushed plate: smooth rivets, rough plate.
    centres = ((x % 32) - 16) ** 2 + ((y % 32) - 16) ** 2
    rivet = centres < 30
    brushed = rng.normal(0.0, 1.0, size=(1, size)).repeat(size, axis=0)
    roughness = np.where(rivet, 40.0, 170.0 + 20.0 * brushed)
    specular = np.stack([roughness, np.full_like(roughness, 200.0), np.full_like(roughness, 210.0)], axis=-1)
    height = np.where(rivet, np.sqrt(np.maximum(0.0, 30.0 - centres)) / 5.5, 0.0) + 0.02 * brushed
    save_png("metal_specular.png", specular)
    save_png("metal_normal.png", normal_map(height, 3.0))


def leaf(size=128):
    y, x = (np.mgrid[0:size, 0:size] + 0.5) / size - 0.5
    # A leaf: the intersection of two discs, turned by 45 degrees.
    u, v = (x + y) / np.sqrt(2.0), (x - y) / np.sqrt(2.0)
    inside = ((u - 0.0) ** 2 + (v - 0.22) ** 2 < 0.13) & ((u - 0.0) ** 2 + (v + 0.22) ** 2 < 0.13)
    stem = (np.abs(v) < 0.015) & (u > 0.2) & (u < 0.45)
    save_png("leaf_alpha.png", np.where(inside | stem, 255.0, 0.0))


def rock(size=64):
    rng = np.random.default_rng(3)
    y, x = (np.mgrid[0:size, 0:size] + 0.5) / size - 0.5
    blob = np.sqrt(x ** 2 + (y * 1.3) ** 2) < 0.42 + 0.03 * np.sin(7.0 * np.arctan2(y, x))
    grey = 110.0 + rng.normal(0.0, 18.0, size=(size, size))
    rgba = np.stack([grey, grey * 0.95, grey * 0.9, np.where(blob, 255.0, 0.0)], axis=-1)
    save_png("rock.png", rgba)
    write_text("rock.mxm", "<metadata>\n  <srgb>true</srgb>\n  <format>bc3</format>\n"
               "  <numMipmaps>4</numMipmaps>\n</metadata>\n")


def sky(width=64, height=32):
    y, x = np.mgrid[0:height, 0:width]
    elevation = 1.0 - y / (height - 1)
    rgb = np.stack([0.3 + 0.5 * elevation, 0.5 + 0.6 * elevation, 1.0 + 1.2 * elevation], axis=-1)
    sun = (x - 44) ** 2 + (y - 8) ** 2 < 9
    rgb[sun] = [40.0, 36.0, 30.0]  # far above 1.0: what makes it HDR
    write_hdr("sky.hdr", rgb)
    write_text("sky.mxm", "<metadata>\n  <images>\n    <image name=\"sky.hdr\"/>\n  </images>\n"
               "  <format>bc6</format>\n</metadata>\n")


def write_hdr(name, rgb):
    """RGBE texels in run-length encoded scanlines (the form for widths 8 to
    32767), top row first."""
    peak = rgb.max(axis=-1)
    mantissa, exponent = np.frexp(peak)
    scale = np.where(peak > 1e-32, mantissa * 256.0 / np.maximum(peak, 1e-32), 0.0)
    rgbe = np.zeros(rgb.shape[:2] + (4,), dtype=np.uint8)
    rgbe[..., :3] = np.clip(np.floor(rgb * scale[..., None]), 0, 255).astype(np.uint8)
    rgbe[..., 3] = np.where(peak > 1e-32, exponent + 128, 0).astype(np.uint8)
    height, width = rgb.shape[:2]
    data = bytearray(("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width)).encode("ascii"))
    for row in rgbe:
        data += bytes([2, 2, width >> 8, width & 255])
        for channel in range(4):
            data += rle_plane(row[:, channel].tolist())
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def rle_plane(values):
    """Runs of three or more equal bytes as run packets (at most 127), the rest
    as literal packets (at most 128)."""
    out = bytearray()
    i = 0
    while i < len(values):
        run = 1
        while i + run < len(values) and run < 127 and values[i + run] == values[i]:
            run += 1
        if run >= 3:
            out += bytes([128 + run, values[i]])
            i += run
            continue
        start = i
        while i < len(values) and i - start < 128:
            if i + 2 < len(values) and values[i] == values[i + 1] == values[i + 2]:
                break
            i += 1
        out += bytes([i - start]) + bytes(values[start:i])
    return out


def write_text(name, text):
    with open(os.path.join(HERE, name), "w", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    bricks()
    metal()
    leaf()
    rock()
    sky()
