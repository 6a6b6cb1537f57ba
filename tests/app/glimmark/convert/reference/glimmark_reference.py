"""Independent model of what glimmark stores for an uncompressed 2D texture.

It follows the conversion of one 2D source image step by step: integer or float
texels become 32-bit float images (sRGB decoded when asked), are expanded to
RGBA, optionally resampled, renormalised as normal maps and box-filtered into a
mip chain, then stored as bytes of the storage type (sRGB encoded again),
hashed, converted to the target pixel format and written as a DDS file.

Every step that the C++ pipeline computes in single precision is computed here
on numpy float32 arrays with float32 constants, one IEEE operation at a time, so
that the stored bytes can be compared exactly.  powf comes from the C library
the program uses (numpy's own power differs from it in the last bit).

Run as a script:  glimmark_reference.py compare DIR
compares every X.dds in DIR with the model of its source (see compare_directory).
"""

import ctypes
import ctypes.util
import hashlib
import json
import os
import struct
import sys
import zlib

import numpy as np

F = np.float32
# Infinities and NaNs are values here, not faults (1 / sqrt(0) is computed and discarded).
np.seterr(all='ignore')

# Choices where an implementation may differ in the last bit; the C++ must make the same ones.
# Order of the box-filter sum: 'sequential' adds the samples row by row,
# ((s00 + s10) + s01) + s11; 'pairwise' adds (s00 + s10) + (s01 + s11).
BOX_SUM_ORDER = 'sequential'
# sRGB-encoded values stored into bytes or shorts round to nearest
# (value * maximum + 0.5, truncated), so that an integer source decoded and
# encoded again comes back as it was; linear values truncate.
SRGB_STORE_ROUNDING = F(0.5)


class Refused(Exception):
    """The conversion fails; the message is the one the program should log."""


class NotModelled(Exception):
    """The job needs a part of the pipeline this model does not cover."""


# ---------------------------------------------------------------------------
# Vocabulary: the codes that enter the hash and the DDS header.

DATA_TYPE = {'UNSIGNED_BYTE': 1, 'UNSIGNED_SHORT': 3, 'SIGNED_HALF': 6, 'SIGNED_FLOAT': 8}
COMPONENT_SIZE = {1: 1, 3: 2, 6: 2, 8: 4}
PIXEL_FORMAT = {'PF_BYTE_R8': 1, 'PF_BYTE_RG16': 2, 'PF_BYTE_RGB24': 3, 'PF_BYTE_BGR24': 4,
                'PF_BYTE_RGBA32': 5, 'PF_BYTE_BGRA32': 6, 'PF_FLOAT_RGBA64': 20,
                'PF_FLOAT_RGBA128': 26}
IMAGE_2D = 0

# Uncompressed rows of the target-format table: id, image format, data type, channels.
TARGET_FORMATS = {
    'r8': (9, 'R', 'UNSIGNED_BYTE', 1),
    'rg16': (10, 'RG', 'UNSIGNED_BYTE', 2),
    'rgb24': (11, 'RGB', 'UNSIGNED_BYTE', 3),
    'bgr24': (12, 'BGR', 'UNSIGNED_BYTE', 3),
    'rgba32': (13, 'RGBA', 'UNSIGNED_BYTE', 4),
    'bgra32': (14, 'BGRA', 'UNSIGNED_BYTE', 4),
    'rgba64f': (15, 'RGBA', 'SIGNED_HALF', 4),
    'rgba128f': (16, 'RGBA', 'SIGNED_FLOAT', 4),
}
COMPRESSED_FORMATS = ('bc1', 'bc3', 'bc4', 'bc4s', 'bc5', 'bc5s', 'bc6', 'bc7')


def select_pixel_format(channels, image_format, data_type):
    """Pixel format of a descriptor, for the uncompressed formats a target can have."""
    table = {
        (4, 'RGBA', 'UNSIGNED_BYTE'): 'PF_BYTE_RGBA32',
        (4, 'RGBA', 'SIGNED_HALF'): 'PF_FLOAT_RGBA64',
        (4, 'RGBA', 'SIGNED_FLOAT'): 'PF_FLOAT_RGBA128',
        (4, 'BGRA', 'UNSIGNED_BYTE'): 'PF_BYTE_BGRA32',
        (3, 'RGB', 'UNSIGNED_BYTE'): 'PF_BYTE_RGB24',
    }
    if (channels, image_format, data_type) in table:
        return table[(channels, image_format, data_type)]
    # BGR, RG and R do not look at the data type.
    by_format = {(3, 'BGR'): 'PF_BYTE_BGR24', (2, 'RG'): 'PF_BYTE_RG16', (1, 'R'): 'PF_BYTE_R8'}
    if (channels, image_format) in by_format:
        return by_format[(channels, image_format)]
    raise Refused('Error: Texture  invalid %d-channel format %s with type %s.\n'
                  % (channels, image_format, data_type))


# ---------------------------------------------------------------------------
# Single-precision helpers.

def _load_libm():
    lib = ctypes.CDLL(ctypes.util.find_library('m') or 'libm.so.6')
    lib.powf.restype = ctypes.c_float
    lib.powf.argtypes = [ctypes.c_float, ctypes.c_float]
    return lib


_LIBM = _load_libm()


def powf(base, exponent):
    """C powf over a float32 array, one call per distinct bit pattern."""
    assert base.dtype == np.float32
    bits = np.ascontiguousarray(base).view(np.uint32).ravel()
    unique_bits, inverse = np.unique(bits, return_inverse=True)
    values = unique_bits.view(np.float32)
    e = float(F(exponent))
    results = np.array([_LIBM.powf(float(v), e) for v in values], dtype=np.float32)
    return results[inverse].reshape(base.shape)


def float_to_half(x):
    """IEEE half bit patterns of float32 values, truncating, infinity from 65536 on."""
    assert x.dtype == np.float32
    b = np.ascontiguousarray(x).view(np.uint32).astype(np.uint64)
    s = (b >> 16) & 0x8000
    e = (b >> 23) & 0xFF
    m = b & 0x7FFFFF
    out = np.zeros(b.shape, dtype=np.uint64)
    nan_mantissa = m >> 13
    special = e == 255
    out = np.where(special & (m == 0), s | 0x7C00, out)
    out = np.where(special & (m != 0), s | 0x7C00 | np.where(nan_mantissa == 0, 1, nan_mantissa), out)
    out = np.where((e >= 143) & (e <= 254), s | 0x7C00, out)
    normal = (e >= 113) & (e <= 142)
    out = np.where(normal, s | (((e - 112) & 0x1F) << 10) | nan_mantissa, out)
    denormal = (e >= 102) & (e <= 112)
    shift = np.where(denormal, 126 - e, 0)
    out = np.where(denormal, s | ((0x800000 | m) >> shift), out)
    # e <= 101 stays 0, a positive zero whatever the sign.
    return out.astype(np.uint16)


def half_to_float(h):
    """Exact float32 values of half bit patterns."""
    h = h.astype(np.uint32)
    o = (h & 0x7FFF) << 13
    exponent = (h >> 10) & 0x1F
    bits = np.where(exponent == 31, o + 0x70000000, o + 0x38000000).astype(np.uint32)
    result = bits.view(np.float32).copy()
    denormal = exponent == 0
    tiny = (o + 0x38800000).astype(np.uint32).view(np.float32) - F(2.0 ** -14)
    result = np.where(denormal, tiny, result).astype(np.float32)
    sign = (h & 0x8000) << 16
    return (result.view(np.uint32) | sign.astype(np.uint32)).view(np.float32)


def srgb_decode(x):
    """Standard sRGB decoding curve in single precision; negatives stay linear."""
    linear = x / F(12.92)
    curve = powf((x + F(0.055)) / F(1.055), F(2.4))
    return np.where(x <= F(0.04045), linear, curve).astype(np.float32)


def srgb_encode(x):
    """Standard sRGB encoding curve in single precision.  1.0 and above encode to
    at least 1.0: in float32 1.055 - 0.055 is 0.99999994, which would leave white
    a hair under 1 (0.9995 as a truncated half)."""
    linear = F(12.92) * x
    high = x > F(0.0031308)
    curve = np.zeros_like(x)
    if high.any():
        curve[high] = F(1.055) * powf(x[high], F(0.41666666)) - F(0.055)
    curve = np.where(x >= F(1.0), np.maximum(curve, F(1.0)), curve)
    return np.where(high, curve, linear).astype(np.float32)


# ---------------------------------------------------------------------------
# Float images.  A chain is a list of levels, each an array (depth, height,
# width, channels) of float32, level 0 first.

class FloatImage:
    def __init__(self, levels, unorm_source):
        self.levels = levels
        self.unorm_source = unorm_source

    @property
    def channels(self):
        return self.levels[0].shape[3]


def to_float_image(texels, srgb):
    """Integer components map to 0..1 (value / 255 or / 65535), floats keep their
    value; with sRGB every component, alpha included, is then decoded."""
    if texels.dtype == np.uint8:
        f = texels.astype(np.float32) / F(255.0)
        unorm = True
    elif texels.dtype == np.uint16:
        f = texels.astype(np.float32) / F(65535.0)
        unorm = True
    elif texels.dtype == np.float32:
        f = texels.copy()
        unorm = False
    else:
        raise NotModelled('source data type %s' % texels.dtype)
    if srgb:
        f = srgb_decode(f)
    if f.ndim == 3:
        f = f[np.newaxis]
    return FloatImage([f.astype(np.float32)], unorm)


def expand_to_rgba(image):
    """Four components per texel: missing colour 0, missing alpha 1."""
    out = []
    for level in image.levels:
        c = level.shape[3]
        rgba = np.zeros(level.shape[:3] + (4,), dtype=np.float32)
        rgba[..., 3] = F(1.0)
        rgba[..., :c] = level
        out.append(rgba)
    image.levels = out


def _pair(size, count):
    """Indices of the two samples of each output texel along one axis."""
    first = np.arange(count) * 2
    second = first + 1 if size > 1 else first
    return first, second


def downsample_box(level):
    """The level below: mean of 2x2 (or 2x2x2) texels; an odd last row, column or
    slice is unused, an axis of size 1 reuses its texel as the second sample."""
    d, h, w, _ = level.shape
    ow, oh, od = max(1, w >> 1), max(1, h >> 1), max(1, d >> 1)
    x0, x1 = _pair(w, ow)
    y0, y1 = _pair(h, oh)

    def plane(z):
        s = level[z]
        a = s[y0][:, x0]
        b = s[y0][:, x1]
        c = s[y1][:, x0]
        e = s[y1][:, x1]
        return a, b, c, e

    if d < 2:
        a, b, c, e = plane(0)
        if BOX_SUM_ORDER == 'pairwise':
            total = (a + b) + (c + e)
        else:
            total = ((a + b) + c) + e
        return (total * F(0.25))[np.newaxis].astype(np.float32)
    z0, z1 = _pair(d, od)
    out = np.empty((od, oh, ow, level.shape[3]), dtype=np.float32)
    for k in range(od):
        samples = plane(z0[k]) + plane(z1[k])
        if BOX_SUM_ORDER == 'pairwise':
            total = ((samples[0] + samples[1]) + (samples[2] + samples[3])) + \
                    ((samples[4] + samples[5]) + (samples[6] + samples[7]))
        else:
            total = samples[0]
            for s in samples[1:]:
                total = total + s
        out[k] = total * F(0.125)
    return out


# ---------------------------------------------------------------------------
# Normal maps.  Vectors sit in components 0..2 (or 0..1 with a z plane); an
# integer source stores each coordinate v as (v + 1) / 2.

def compute_normal_z(image):
    """z of an 'rg' map from x and y of level 0: sqrt(max(1 - x^2 - y^2, 0))."""
    level = image.levels[0]
    x = level[..., 0]
    y = level[..., 1]
    if image.unorm_source:
        x = (x + x) - F(1.0)
        y = (y + y) - F(1.0)
    s = (F(1.0) - x * x) - y * y
    z = np.sqrt(np.maximum(s, F(0.0)))
    return FloatImage([z[..., np.newaxis].astype(np.float32)], False)


def normalize_normals(level, unorm_source, normal_map_format, z_level=None):
    """Rescale vectors to unit length in place; lengths^2 up to 1e-6 stay as they are."""
    if normal_map_format == 2:
        x, y, z = level[..., 0], level[..., 1], level[..., 2]
        if unorm_source:
            x, y, z = (x + x) - F(1.0), (y + y) - F(1.0), (z + z) - F(1.0)
        length2 = (x * x + y * y) + z * z
        factor = np.where(length2 > F(1e-6), F(1.0) / np.sqrt(length2), F(1.0)).astype(np.float32)
        x, y, z = x * factor, y * factor, z * factor
        if unorm_source:
            x, y, z = (x + F(1.0)) * F(0.5), (y + F(1.0)) * F(0.5), (z + F(1.0)) * F(0.5)
        level[..., 0], level[..., 1], level[..., 2] = x, y, z
    elif normal_map_format == 1 and z_level is not None:
        x, y = level[..., 0], level[..., 1]
        z = z_level[..., 0]
        if unorm_source:
            x, y = (x + x) - F(1.0), (y + y) - F(1.0)
        length2 = (x * x + y * y) + z * z
        factor = np.where(length2 > F(1e-6), F(1.0) / np.sqrt(length2), F(1.0)).astype(np.float32)
        x, y, z = x * factor, y * factor, z * factor
        if unorm_source:
            x, y = x * F(0.5) + F(0.5), y * F(0.5) + F(0.5)
        level[..., 0], level[..., 1] = x, y
        z_level[..., 0] = z


def build_mip_chain(image, count, renormalize=False, normal_map_format=2, z_plane=None):
    """Replace the levels below level 0 by `count` box-filtered ones; with
    renormalisation each new level is renormalised before the next is filtered."""
    levels = [image.levels[0]]
    for k in range(1, count + 1):
        level = downsample_box(levels[k - 1])
        if renormalize:
            z_level = z_plane.levels[k] if z_plane is not None else None
            normalize_normals(level, image.unorm_source, normal_map_format, z_level)
        levels.append(level)
    image.levels = levels


# ---------------------------------------------------------------------------
# Downscaling.

def halvings_above_four(d):
    """How often d can be halved while it is above 4 (256 gives 6, 4 gives 0)."""
    n = 0
    while d > 4:
        d >>= 1
        n += 1
    return n


def plan_downscale(halvings, factor, width, height):
    """Target sizes of level 0: a remainder step for a factor that is no power of
    two, then one step per halving; every size a multiple of 4, at least 4."""
    def four(v):
        return max(4, v - v % 4)

    plan = []
    factor = F(factor)
    if halvings == 0:
        if factor == F(1.0):
            return plan
        while factor > F(2.0):
            factor = F(factor * F(0.5))
            halvings += 1
        if factor > F(1.0):
            width = four(int(F(F(width) / factor) + F(0.5)))
            height = four(int(F(F(height) / factor) + F(0.5)))
            plan.append((width, height))
    for _ in range(halvings):
        width, height = four(width >> 1), four(height >> 1)
        plan.append((width, height))
    return plan


def _bilinear_positions(source_size, dest_size):
    """Per output index: first and second sample and the fraction, with the
    position grown by repeated single-precision additions."""
    scale = F(F(source_size) / F(dest_size))
    p = F(F(0.5) * scale)
    i0, i1, frac = [], [], []
    for _ in range(dest_size):
        s = max(F(0.0), F(p - F(0.5)))
        first = int(s)
        i0.append(first)
        i1.append(min(source_size - 1, first + 1))
        frac.append(F(s - F(first)))
        p = F(p + scale)
    return np.array(i0), np.array(i1), np.array(frac, dtype=np.float32)


def resample_bilinear(level, width, height):
    """Half-texel-centred bilinear resampling of one 2D level, clamped at the edges."""
    src = level[0]
    sh, sw = src.shape[:2]
    x0, x1, fx = _bilinear_positions(sw, width)
    y0, y1, fy = _bilinear_positions(sh, height)
    fx = fx[np.newaxis, :, np.newaxis]
    fy = fy[:, np.newaxis, np.newaxis]
    a = fx * fy
    b = fx - a
    c = fy - a
    e = ((F(1.0) - fx) - fy) + a
    s00 = src[y0][:, x0]
    s10 = src[y0][:, x1]
    s01 = src[y1][:, x0]
    s11 = src[y1][:, x1]
    out = (c * s01 + a * s11) + (e * s00 + b * s10)
    return out[np.newaxis].astype(np.float32)


def resample_mip_chain(image, plan):
    for width, height in plan:
        image.levels = [resample_bilinear(level, max(1, width >> j), max(1, height >> j))
                        for j, level in enumerate(image.levels)]


# ---------------------------------------------------------------------------
# Storage and hash.

def store_levels(image, storage_type, srgb):
    """Each float becomes one component of the storage type: sRGB-encoded first
    when asked; bytes and shorts clamp to 0..1 and truncate value * maximum
    (plus the rounding of sRGB values), halves and floats are not clamped."""
    stored = []
    for level in image.levels:
        x = level
        encoded = srgb_encode(x) if srgb else x
        if storage_type in (1, 3):
            maximum, dtype = (F(255.0), np.uint8) if storage_type == 1 else (F(65535.0), np.uint16)
            clamped = np.minimum(np.maximum(encoded, F(0.0)), F(1.0))
            scaled = clamped * maximum
            if srgb:
                scaled = (scaled + SRGB_STORE_ROUNDING).astype(np.float32)
            q = scaled.astype(dtype)
            stored.append(q.astype('<u2') if storage_type == 3 else q)
        elif storage_type == 6:
            stored.append(float_to_half(encoded).astype('<u2'))
        elif storage_type == 8:
            stored.append(encoded.astype('<f4'))
        else:
            raise NotModelled('storage type %d' % storage_type)
    return stored


def texture_hash(stored_levels, descriptor, storage_type, pixel_format, quality):
    """MD5 of the stored slices in file order, then ten little-endian words."""
    md5 = hashlib.md5()
    for level in stored_levels:
        for depth_slice in level:
            md5.update(np.ascontiguousarray(depth_slice).tobytes())
    md5.update(struct.pack('<10I', 1, descriptor['width'], descriptor['height'],
                           descriptor['depth'], descriptor['channels'], descriptor['mipCount'],
                           descriptor['imageType'], storage_type, pixel_format, quality))
    return md5.digest()


def convert_level(stored, storage_type, pixel_format):
    """Default converter: stored RGBA components to the target's texels."""
    if storage_type == 1:
        by_target = {
            'PF_BYTE_RGBA32': lambda t: t,
            'PF_BYTE_R8': lambda t: t[..., 0:1],
            'PF_BYTE_RG16': lambda t: t[..., 0:2],
            'PF_BYTE_RGB24': lambda t: t[..., 0:3],
            'PF_BYTE_BGR24': lambda t: t[..., 2::-1],
            'PF_BYTE_BGRA32': lambda t: t[..., [2, 1, 0, 3]],
        }
    elif storage_type == 6:
        by_target = {'PF_FLOAT_RGBA64': lambda t: t}
    elif storage_type == 8:
        by_target = {'PF_FLOAT_RGBA128': lambda t: t}
    else:
        by_target = {}
    if pixel_format not in by_target:
        raise NotModelled('conversion of storage type %d to %s' % (storage_type, pixel_format))
    return np.ascontiguousarray(by_target[pixel_format](stored)).tobytes()


# ---------------------------------------------------------------------------
# DDS header of the target.

DDS_TOOL_MARKER = b'GLMK'
DDS_TOOL_KEEP_TOP_MIP = 0x2
DDS_TOOL_HAS_HASH = 0x8


def build_dds_header(descriptor, source_hash):
    """The 128 (or 148) bytes before the texel data of an uncompressed 2D target."""
    fmt, data_type, channels = descriptor['format'], descriptor['dataType'], descriptor['channels']
    mip_count = descriptor['mipCount']
    need_dx10 = (data_type == 'UNSIGNED_BYTE' and channels <= 2) or fmt == 'BGRA'
    h = bytearray(124)

    def put(offset, value):
        struct.pack_into('<I', h, offset - 4, value)

    put(4, 124)
    put(8, 0x21007)
    put(12, descriptor['height'])
    put(16, descriptor['width'])
    put(28, mip_count + 1)
    flags = DDS_TOOL_HAS_HASH
    if descriptor['keepTopMip']:
        flags |= DDS_TOOL_KEEP_TOP_MIP
    h[28:32] = DDS_TOOL_MARKER
    put(40, flags)
    h[40:56] = source_hash
    put(76, 32)
    put(108, 0x401000 if mip_count > 0 else 0x1000)
    dx10 = b''
    if need_dx10:
        put(80, 0x4)
        h[80:84] = b'DX10'
        dxgi = {('SIGNED_FLOAT', 1): 41, ('SIGNED_FLOAT', 2): 16, ('SIGNED_FLOAT', 4): 2,
                ('SIGNED_HALF', 1): 54, ('SIGNED_HALF', 2): 34, ('SIGNED_HALF', 4): 10,
                ('UNSIGNED_BYTE', 1): 61, ('UNSIGNED_BYTE', 2): 49,
                ('UNSIGNED_BYTE', 4): 87 if fmt == 'BGRA' else 28}[(data_type, channels)]
        dx10 = struct.pack('<5I', dxgi, 3, 0, 1, 0)
    elif data_type in ('SIGNED_FLOAT', 'SIGNED_HALF'):
        put(80, 0x4)
        codes = {'SIGNED_FLOAT': {1: 114, 2: 115, 4: 116}, 'SIGNED_HALF': {1: 111, 2: 112, 4: 113}}
        put(84, codes[data_type][channels])
    elif data_type == 'UNSIGNED_BYTE' and channels in (3, 4):
        put(80, 0x41 if channels == 4 else 0x40)
        put(88, 32 if channels == 4 else 24)
        put(92, 0xFF)
        put(96, 0xFF00)
        put(100, 0xFF0000)
        put(104, 0xFF000000 if channels == 4 else 0)
    else:
        raise NotModelled('DDS header for %s %s %d' % (fmt, data_type, channels))
    return b'DDS ' + bytes(h) + dx10


# ---------------------------------------------------------------------------
# The job and the whole conversion of one 2D source.

class Job:
    """The settings of one texture that the model follows (defaults of a source
    without metadata file, then the command-line options)."""

    def __init__(self):
        self.format = 0
        self.arch = 1
        self.srgb = False
        self.num_mipmaps = -1
        self.quality = 2
        self.skip_first_mipmap = False
        self.normalize_image = False
        self.normalize_mipmaps = False
        self.normal_map_format = 0
        self.down_scale_factor = F(1.0)
        self.store_with_ideal_origin = False
        self.ideal_origin = 0
        self.has_existing_mipmaps = 0


FORMAT_IDS = {name: row[0] for name, row in TARGET_FORMATS.items()}
FORMAT_IDS.update({name: i + 1 for i, name in enumerate(('bc1', 'bc3', 'bc4', 'bc4s', 'bc5', 'bc5s', 'bc6', 'bc7'))})
FORMAT_NAMES = {v: k for k, v in FORMAT_IDS.items()}


def job_from_source_name(source_path):
    """Defaults that follow from the source's name suffix."""
    job = Job()
    name = os.path.basename(source_path)
    suffix = name[name.rfind('_'):] if '_' in name else ''
    if suffix == '_diffuse.png':
        job.srgb = True
    elif suffix == '_normal.png':
        job.normalize_image = job.normalize_mipmaps = True
    elif suffix == '_specular.png':
        raise NotModelled('roughness correction of a specular source')
    elif suffix == '_alpha.png':
        raise NotModelled('distance field of an alpha source')
    return job


def _option_value(args, name):
    """Argument after the first occurrence of name that is not the last element."""
    for i, a in enumerate(args[:-1]):
        if a == name:
            return args[i + 1]
    return None


def _leading_int(text):
    text = text.lstrip()
    sign, digits = 1, ''
    if text[:1] in '+-' and text[:1]:
        sign = -1 if text[0] == '-' else 1
        text = text[1:]
    for ch in text:
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0


def apply_options(job, args):
    """The command-line options the model understands, over the job."""
    named = {
        '-format': ('format', FORMAT_IDS),
        '-quality': ('quality', {'low': 1, 'standard': 2}),
        '-normalMapFormat': ('normal_map_format', {'rg': 1, 'rgb': 2}),
        '-idealOrigin': ('ideal_origin', {'topLeft': 1, 'bottomLeft': 2}),
        '-arch': ('arch', {'astc': 0, 'dds': 1}),
        '-hasExistingMipmaps': ('has_existing_mipmaps', {'true': 2, 'false': 1}),
    }
    for option, (field, table) in named.items():
        value = _option_value(args, option)
        if value is not None:
            setattr(job, field, table[value])
    booleans = {'-normalizeImage': 'normalize_image', '-normalizeMipmaps': 'normalize_mipmaps'}
    for option, field in booleans.items():
        value = _option_value(args, option)
        if value is not None:
            setattr(job, field, {'true': True, 'false': False}[value])
    color = _option_value(args, '-colorSpace')
    if color is not None:
        job.srgb = color == 'srgb'
    if '-numMipmaps' in args:
        value = _option_value(args, '-numMipmaps')
        job.num_mipmaps = -1 if value == 'max' else _leading_int(value)
    if '-downScaleFactor' in args:
        value = _option_value(args, '-downScaleFactor')
        job.down_scale_factor = F(float(value)) if value is not None else F(1.0)
    job.skip_first_mipmap = '-skipFirstMipmap' in args
    job.store_with_ideal_origin = '-storeWithIdealOrigin' in args
    for unsupported in ('-signedDistanceWidth', '-mipmapAlphaBoost', '-roughnessChannel',
                        '-normalMapFiles', '-textureType'):
        if unsupported in args:
            raise NotModelled(unsupported)
    return job


def origin_flipped(job):
    """Bottom row first: ideal origin requested and bottom-left (the default for 2D)."""
    return job.store_with_ideal_origin and job.ideal_origin in (0, 2)


def _is_inlined_strip_width(width):
    """Whether a width not a power of two could be a mip strip (base level plus
    levels of at least 4 texels side by side)."""
    if width == 0 or width & (width - 1) == 0:
        return False
    base = 1 << (width.bit_length() - 1)
    total, nxt, k = base, base >> 1, 0
    while total < width:
        if nxt == 0:
            return False
        total += nxt
        nxt >>= 1
        k += 1
    if total != width:
        return False
    g = base >> k
    while g < 4:
        g <<= 1
        k -= 1
    return k >= 1


class Result:
    """What the model expects of one conversion."""

    def __init__(self, job, descriptor, stored, payload_levels, hash_bytes, pixel_format):
        self.job = job
        self.descriptor = descriptor
        self.stored = stored                  # stored RGBA levels (kept levels only)
        self.payload_levels = payload_levels  # converted bytes per kept level
        self.hash = hash_bytes
        self.pixel_format = pixel_format

    def dds_bytes(self):
        return build_dds_header(self.descriptor, self.hash) + b''.join(self.payload_levels)


def convert(job, source):
    """Model of one conversion of one 2D source (texels (height, width, channels)
    in file row order, uint8, uint16 or float32; `source_format` 'R', 'RGB' or
    'RGBA' as the reader describes it)."""
    texels, image_format = source
    height, width, channels = texels.shape
    if job.format == 0 or FORMAT_NAMES[job.format] in COMPRESSED_FORMATS:
        raise NotModelled('block-compressed or automatic format')
    fmt = job.format
    if job.arch == 1 and fmt in (11, 12):
        fmt += 2   # DDS has no 24-bit formats: RGBA32 / BGRA32 instead
    name = FORMAT_NAMES[fmt]
    _, row_format, row_type, row_channels = TARGET_FORMATS[name]
    normal_map_format = job.normal_map_format or 2

    # Mip count: existing strips never apply here; clamp to the halvings of the
    # shorter side while it is above 4.
    if job.has_existing_mipmaps == 2 or (job.has_existing_mipmaps == 0 and _is_inlined_strip_width(width)):
        raise NotModelled('inlined mip strips')
    num_mipmaps = job.num_mipmaps
    limit = halvings_above_four(min(width, height))
    num_mipmaps = limit if num_mipmaps == -1 else min(num_mipmaps, limit)

    # Downscale factor: a power of two becomes halvings; any other factor only
    # without mip levels.
    factor = F(job.down_scale_factor)
    if factor < F(1.0):
        raise Refused('Error: Downscale factor must be >= 1.0f.\n')
    halvings = 0
    if factor > F(1.0):
        nearest = int(np.floor(factor + F(0.5)))
        if abs(F(nearest) - factor) < F(0.001) and nearest >= 2 and nearest & (nearest - 1) == 0:
            halvings = nearest.bit_length() - 1
        elif num_mipmaps != 0:
            raise Refused('Error: Downscale factor must be power of two if mipmaps are present or to be created.\n')
    plan = plan_downscale(halvings, factor, width, height)
    if halvings > 0:
        num_mipmaps = min(num_mipmaps, halvings_above_four(min(width >> halvings, height >> halvings)))

    if num_mipmaps >= 1 and not (width & (width - 1) == 0 and height & (height - 1) == 0 and width and height):
        raise Refused('Error: Dimensions must be power of two when mipmaps are present or to be created.')

    # Float image, in the row order it is loaded in.
    rows = texels[::-1] if origin_flipped(job) else texels
    image = to_float_image(rows, job.srgb)
    expand_to_rgba(image)
    z_plane = None
    if normal_map_format != 2 and job.normalize_mipmaps:
        z_plane = compute_normal_z(image)
    if plan:
        resample_mip_chain(image, plan)
        if z_plane is not None:
            resample_mip_chain(z_plane, plan)
    if job.normalize_image and normal_map_format == 2:
        normalize_normals(image.levels[0], image.unorm_source, 2)
    if z_plane is not None:
        build_mip_chain(z_plane, num_mipmaps)
    build_mip_chain(image, num_mipmaps, job.normalize_mipmaps, normal_map_format, z_plane)

    storage_type = {'rgba64f': 6, 'rgba128f': 8}.get(name, 1)
    skipped = 1 if job.skip_first_mipmap and num_mipmaps > 0 else 0
    stored = store_levels(image, storage_type, job.srgb)[skipped:]

    level0 = image.levels[0]
    d, h, w = level0.shape[:3]
    mip_count = len(image.levels) - 1
    for _ in range(skipped):
        w, h, d, mip_count = max(1, w >> 1), max(1, h >> 1), max(1, d >> 1) if d > 1 else d, mip_count - 1
    descriptor = {'width': w, 'height': h, 'depth': d, 'channels': row_channels,
                  'mipCount': mip_count, 'imageType': IMAGE_2D, 'format': row_format,
                  'dataType': row_type, 'keepTopMip': w * h <= 16384,
                  'origin': 1 if origin_flipped(job) else 0}
    pixel_format = select_pixel_format(row_channels, row_format, row_type)
    quality = 0 if job.quality == 1 else 3
    hash_bytes = texture_hash(stored, descriptor, storage_type, PIXEL_FORMAT[pixel_format], quality)
    payload = [convert_level(level, storage_type, pixel_format) for level in stored]
    return Result(job, descriptor, stored, payload, hash_bytes, pixel_format)


# ---------------------------------------------------------------------------
# PNG sources, read the way the program's reader describes them.

def _unfilter(raw, height, stride, bpp):
    out = np.zeros((height, stride), dtype=np.uint8)
    prev = np.zeros(stride, dtype=np.int32)
    pos = 0
    for y in range(height):
        kind = raw[pos]
        line = np.frombuffer(raw, dtype=np.uint8, count=stride, offset=pos + 1).astype(np.int32)
        pos += 1 + stride
        cur = np.zeros(stride, dtype=np.int32)
        if kind == 0:
            cur = line
        elif kind == 2:
            cur = (line + prev) & 0xFF
        else:
            for i in range(stride):
                left = cur[i - bpp] if i >= bpp else 0
                up = prev[i]
                upleft = prev[i - bpp] if i >= bpp else 0
                if kind == 1:
                    pred = left
                elif kind == 3:
                    pred = (left + up) >> 1
                elif kind == 4:
                    p = left + up - upleft
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                    pred = left if pa <= pb and pa <= pc else (up if pb <= pc else upleft)
                else:
                    raise ValueError('bad PNG filter %d' % kind)
                cur[i] = (line[i] + pred) & 0xFF
        out[y] = cur
        prev = cur
    return out


def read_png(path):
    """(texels, image format) as the program's PNG reader yields them: grey 'R',
    grey+alpha 'RGB' with two channels, 'RGB', 'RGBA'; palettes expanded."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('%s is not a PNG file' % path)
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    width, height, depth, color, _, _, interlace = struct.unpack('>IIBBBBB', chunks[0][1])
    kinds = [k for k, _ in chunks]
    if color == 3 or depth < 8 or interlace or b'tRNS' in kinds:
        from PIL import Image   # palettes, low depths, transparency: let Pillow expand them
        if depth == 16:
            raise NotModelled('16-bit PNG with tRNS or interlace')
        # tRNS becomes alpha for palettes, and for grey or RGB only without a PLTE chunk.
        with Image.open(path) as im:
            has_alpha = 'transparency' in im.info and (color == 3 or b'PLTE' not in kinds)
            mode = {0: 'L', 4: 'LA', 2: 'RGB', 6: 'RGBA', 3: 'RGB'}[color]
            if has_alpha:
                mode = {'L': 'LA', 'RGB': 'RGBA'}.get(mode, mode)
            texels = np.array(im.convert(mode), dtype=np.uint8)
        if texels.ndim == 2:
            texels = texels[..., np.newaxis]
    else:
        comps = {0: 1, 2: 3, 4: 2, 6: 4}[color]
        bpp = comps * depth // 8
        raw = zlib.decompress(b''.join(body for kind, body in chunks if kind == b'IDAT'))
        rows = _unfilter(raw, height, width * bpp, bpp)
        if depth == 16:
            texels = rows.view('>u2').astype(np.uint16).reshape(height, width, comps)
        else:
            texels = rows.reshape(height, width, comps)
    image_format = {1: 'R', 2: 'RGB', 3: 'RGB', 4: 'RGBA'}[texels.shape[2]]
    return texels, image_format


def write_png(path, texels):
    """Plain PNG writer (filter 0, no interlace) for 8- and 16-bit grey, grey+alpha,
    RGB and RGBA; Pillow cannot write 16-bit colour."""
    height, width, comps = texels.shape
    depth = 16 if texels.dtype == np.uint16 else 8
    color = {1: 0, 2: 4, 3: 2, 4: 6}[comps]
    sample = texels.astype('>u2') if depth == 16 else texels.astype(np.uint8)
    raw = b''.join(b'\x00' + sample[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))

    ihdr = struct.pack('>IIBBBBB', width, height, depth, color, 0, 0, 0)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw)) +
                chunk(b'IEND', b''))


# ---------------------------------------------------------------------------
# Comparing written DDS files with the model.

HEADER_FIELDS = [(0, 'magic'), (4, 'dwSize'), (8, 'dwFlags'), (12, 'dwHeight'), (16, 'dwWidth'),
                 (20, 'dwPitchOrLinearSize'), (24, 'dwDepth'), (28, 'dwMipMapCount'),
                 (32, 'tool marker'), (36, 'reserved word 1'), (40, 'tool flags'),
                 (44, 'texture hash'), (60, 'reserved words 7-10'), (76, 'pixel format size'),
                 (80, 'pixel format flags'), (84, 'dwFourCC'), (88, 'dwRGBBitCount'),
                 (92, 'dwRBitMask'), (96, 'dwGBitMask'), (100, 'dwBBitMask'), (104, 'dwABitMask'),
                 (108, 'dwCaps'), (112, 'dwCaps2'), (116, 'dwCaps3-4, reserved'), (128, 'DX10 header')]


def _header_field(offset):
    name = HEADER_FIELDS[0][1]
    for start, field in HEADER_FIELDS:
        if offset >= start:
            name = field
    return name


def describe_difference(result, actual):
    """None when the file is what the model expects, else what differs: the first
    differing header field (the hash apart), the first differing texel byte with
    its level, texel and component, the stored hash, the file size."""
    expected = result.dds_bytes()
    header_size = len(expected) - sum(len(p) for p in result.payload_levels)
    problems = []
    for i in range(min(header_size, len(actual))):
        if expected[i] != actual[i] and not 44 <= i < 60:
            problems.append('header byte %d (%s): 0x%02x, model 0x%02x' % (
                i, _header_field(i), actual[i], expected[i]))
            break
    offset = 0
    for level, data in enumerate(result.payload_levels):
        start = header_size + offset
        got = actual[start:start + len(data)]
        if got != data:
            i = next((k for k in range(min(len(got), len(data))) if got[k] != data[k]), len(got))
            w = max(1, result.descriptor['width'] >> level)
            h = max(1, result.descriptor['height'] >> level)
            texel_size = len(data) // (w * h)
            texel, component = divmod(i, texel_size)
            if i < len(got):
                problems.append('level %d byte %d (texel x=%d y=%d, byte %d of %d): 0x%02x, model 0x%02x' % (
                    level, i, texel % w, texel // w, component, texel_size, got[i], data[i]))
            else:
                problems.append('level %d cut short at byte %d' % (level, i))
            break
        offset += len(data)
    if actual[44:60] != result.hash:
        problems.append('stored hash %s, model %s' % (actual[44:60].hex(), result.hash.hex()))
    if len(actual) != len(expected):
        problems.append('file size %d, model %d' % (len(actual), len(expected)))
    return '; '.join(problems) or None


def source_for_target(dds_path):
    base = dds_path[:-4]
    for ending in ('_uncompressed.dds', '.png'):
        if os.path.exists(base + ending):
            return base + ending
    return None


def compare_directory(directory):
    """For every X.dds: the job and source from X.json when the pipeline check
    wrote one ({"args": [...], "source": name}), else the source X.png with the
    defaults of its name and the format and mip count of the DDS header.  Prints
    one line per file and returns the number of files that differ."""
    mismatches = 0
    for name in sorted(os.listdir(directory)):
        if not name.lower().endswith('.dds') or name.lower().endswith('_uncompressed.dds'):
            continue
        path = os.path.join(directory, name)
        with open(path, 'rb') as f:
            actual = f.read()
        sidecar = path[:-4] + '.json'
        try:
            if os.path.exists(sidecar):
                with open(sidecar) as f:
                    options = json.load(f)
                source = os.path.join(directory, options['source'])
                job = apply_options(job_from_source_name(source), options['args'])
            else:
                source = source_for_target(path)
                if source is None or not source.endswith('.png'):
                    print('%s: no PNG source, skipped' % name)
                    continue
                job = job_from_source_name(source)
                job.format = guess_format(actual)
                job.num_mipmaps = struct.unpack_from('<I', actual, 28)[0] - 1
            result = convert(job, read_png(source))
        except (NotModelled, Refused) as e:
            print('%s: not compared (%s)' % (name, str(e).strip()))
            continue
        difference = describe_difference(result, actual)
        if difference:
            mismatches += 1
        print('%s: %s' % (name, difference or 'identical'))
    return mismatches


def guess_format(dds):
    """Target format id from a DDS header of an uncompressed target."""
    pf_flags, fourcc = struct.unpack_from('<II', dds, 80)
    if pf_flags & 0x4:
        if dds[84:88] == b'DX10':
            dxgi = struct.unpack_from('<I', dds, 128)[0]
            by_dxgi = {61: 'r8', 49: 'rg16', 28: 'rgba32', 87: 'bgra32', 10: 'rgba64f', 2: 'rgba128f'}
            if dxgi in by_dxgi:
                return FORMAT_IDS[by_dxgi[dxgi]]
        by_fourcc = {113: 'rgba64f', 116: 'rgba128f'}
        if fourcc in by_fourcc:
            return FORMAT_IDS[by_fourcc[fourcc]]
        raise NotModelled('compressed DDS target')
    return FORMAT_IDS['rgba32']


def main(argv):
    if len(argv) == 3 and argv[1] == 'compare':
        return 1 if compare_directory(argv[2]) else 0
    print('usage: %s compare DIR' % argv[0], file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
