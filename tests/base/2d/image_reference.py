"""Independent references for the image file tests.

decode FILE...     decode each FILE with Pillow; write its texels to FILE.raw
                   and print "mode width height bytes-per-sample".
make-png DIR       write hand-built PNG files (chunks and filters assembled
                   here, not by libpng) to DIR with the texels a reader must
                   produce, listed in DIR/manifest.txt as
                   "name channels bytes-per-sample width height".
make-jpeg DIR      write JPEG files with Pillow to DIR and its own decoding of
                   them, listed the same way.
"""
import os
import random
import struct
import sys
import zlib

import numpy as np
from PIL import Image


def decode(path):
    image = Image.open(path)
    image.load()
    texels = np.asarray(image)
    if texels.dtype == np.int32:  # 16-bit grey comes as 32-bit "I"
        texels = texels.astype('<u2')
    elif texels.dtype.itemsize == 2:
        texels = texels.astype('<u2')
    with open(path + '.raw', 'wb') as f:
        f.write(texels.tobytes())
    print(image.mode, image.width, image.height, texels.dtype.itemsize)


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)


def pack_row(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b''.join(struct.pack('>H', s) for s in samples)
    out, bits, acc = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            bits, acc = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_file(width, height, depth, color, samples, extra=b'', interlaced=False):
    """samples: rows of texels, each texel a tuple of its stored samples."""
    stream = bytearray()
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        for y in range(y0, height, dy):
            row = [s for x in range(x0, width, dx) for s in samples[y][x]]
            if row:
                stream += b'\0' + pack_row(row, depth)
    ihdr = struct.pack('>IIBBBBB', width, height, depth, color, 0, 0, 1 if interlaced else 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + extra + chunk(b'IDAT', zlib.compress(bytes(stream)))
            + chunk(b'IEND', b''))


def make_png(directory):
    rnd = random.Random(7)
    w, h = 7, 5
    grid = lambda n, f: [[f(x, y) for x in range(w)] for y in range(h)]
    palette = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 99, 199), (250, 128, 3)]
    plte = chunk(b'PLTE', bytes(c for rgb in palette for c in rgb))
    alphas = [0, 77, 200]  # entries beyond are opaque
    cases = []

    for depth in (1, 2, 4):
        v = grid(0, lambda x, y: (rnd.randrange(1 << depth),))
        scale = 255 // ((1 << depth) - 1)
        cases.append(('grey%d' % depth, png_file(w, h, depth, 0, v), 1, 1, [[s[0] * scale for s in r] for r in v]))
    idx = grid(0, lambda x, y: (rnd.randrange(len(palette)),))
    for depth in (8, 4):
        cases.append(('palette%d' % depth, png_file(w, h, depth, 3, idx, plte), 3, 1,
                      [[c for s in r for c in palette[s[0]]] for r in idx]))
    cases.append(('palette_trns', png_file(w, h, 8, 3, idx, plte + chunk(b'tRNS', bytes(alphas))), 4, 1,
                  [[c for s in r for c in palette[s[0]] + ((alphas + [255] * 9)[s[0]],)] for r in idx]))
    rgb = grid(0, lambda x, y: (rnd.randrange(3) * 100, 50, x * 30))
    key = (100, 50, 60)
    trns = chunk(b'tRNS', struct.pack('>HHH', *key))
    cases.append(('rgb_trns', png_file(w, h, 8, 2, rgb, trns), 4, 1,
                  [[c for t in r for c in t + ((0 if t == key else 255),)] for r in rgb]))
    cases.append(('rgb_trns_plte', png_file(w, h, 8, 2, rgb, plte + trns), 3, 1,
                  [[c for t in r for c in t] for r in rgb]))
    grey = grid(0, lambda x, y: (rnd.randrange(4) * 60,))
    cases.append(('grey_trns', png_file(w, h, 8, 0, grey, chunk(b'tRNS', struct.pack('>H', 120))), 2, 1,
                  [[c for t in r for c in (t[0], 0 if t[0] == 120 else 255)] for r in grey]))
    ga = grid(0, lambda x, y: (rnd.randrange(256), rnd.randrange(256)))
    cases.append(('grey_alpha', png_file(w, h, 8, 4, ga), 2, 1, [[c for t in r for c in t] for r in ga]))
    g16 = grid(0, lambda x, y: (rnd.randrange(65536),))
    cases.append(('grey16', png_file(w, h, 16, 0, g16), 1, 2, [[t[0] for t in r] for r in g16]))
    rgba16 = grid(0, lambda x, y: tuple(rnd.randrange(65536) for _ in range(4)))
    cases.append(('rgba16', png_file(w, h, 16, 6, rgba16), 4, 2, [[c for t in r for c in t] for r in rgba16]))
    big = [[(rnd.randrange(256), x, y) for x in range(11)] for y in range(9)]
    cases.append(('interlaced', png_file(11, 9, 8, 2, big, interlaced=True), 3, 1,
                  [[c for t in r for c in t] for r in big]))

    with open(os.path.join(directory, 'manifest.txt'), 'w') as manifest:
        for name, data, channels, size, rows in cases:
            width = len(rows[0]) // channels
            with open(os.path.join(directory, name + '.png'), 'wb') as f:
                f.write(data)
            with open(os.path.join(directory, name + '.raw'), 'wb') as f:
                f.write(np.array(rows, dtype='<u2' if size == 2 else 'u1').tobytes())
            manifest.write('%s %d %d %d %d\n' % (name, channels, size, width, len(rows)))


def make_jpeg(directory):
    rnd = np.random.default_rng(3)
    y, x = np.mgrid[0:24, 0:40]
    rgb = np.stack([x * 6, y * 10, (x + y) * 4], axis=-1).astype(np.uint8)
    cmyk = np.concatenate([rgb, (rnd.random((24, 40, 1)) * 255).astype(np.uint8)], axis=-1)
    cases = [('grey', Image.fromarray(rgb[:, :, 0], 'L'), {}),
             ('colour', Image.fromarray(rgb, 'RGB'), {}),
             ('progressive', Image.fromarray(rgb, 'RGB'), {'progressive': True}),
             ('cmyk', Image.fromarray(cmyk, 'CMYK'), {})]
    with open(os.path.join(directory, 'manifest.txt'), 'w') as manifest:
        for name, image, options in cases:
            path = os.path.join(directory, name + '.jpg')
            image.save(path, quality=90, **options)
            back = np.asarray(Image.open(path))
            with open(os.path.join(directory, name + '.raw'), 'wb') as f:
                f.write(back.tobytes())
            channels = 1 if back.ndim == 2 else back.shape[2]
            manifest.write('%s %d 1 %d %d\n' % (name, channels, back.shape[1], back.shape[0]))


if __name__ == '__main__':
    if sys.argv[1] == 'decode':
        for path in sys.argv[2:]:
            decode(path)
    elif sys.argv[1] == 'make-png':
        make_png(sys.argv[2])
    elif sys.argv[1] == 'make-jpeg':
        make_jpeg(sys.argv[2])
