"""Self-test of the reference model: the MD5 framing against a golden vector and
the model's steps against values worked out by hand."""

import hashlib
import os
import struct
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glimmark_reference as ref  # noqa: E402

F = np.float32


def rgba(*values):
    return np.array(values, dtype=np.float32).reshape(1, 1, -1, 4)


def job(**fields):
    j = ref.Job()
    for k, v in fields.items():
        setattr(j, k, v)
    return j


class HashFraming(unittest.TestCase):
    def test_golden_vector(self):
        stored = [np.zeros((1, 4, 4, 4), dtype=np.uint8)]
        descriptor = {'width': 4, 'height': 4, 'depth': 1, 'channels': 4, 'mipCount': 0, 'imageType': 0}
        digest = ref.texture_hash(stored, descriptor, 1, 5, 3)
        self.assertEqual(digest.hex(), 'f94107576d727e635d7032d94f3fca54')

    def test_whole_conversion_of_a_2x2_image(self):
        texels = np.array([[[0, 64, 128, 255], [255, 1, 2, 3]],
                           [[10, 20, 30, 40], [200, 100, 50, 25]]], dtype=np.uint8)
        result = ref.convert(job(format=13), (texels, 'RGBA'))
        # 2x2 has no level whose shorter side can be halved above 4: one level,
        # and the linear bytes come back unchanged.
        self.assertEqual(result.payload_levels, [texels.tobytes()])
        words = struct.pack('<10I', 1, 2, 2, 1, 4, 0, 0, 1, 5, 3)
        self.assertEqual(result.hash, hashlib.md5(texels.tobytes() + words).digest())

    def test_quality_enters_the_hash(self):
        texels = np.full((4, 4, 4), 7, dtype=np.uint8)
        standard = ref.convert(job(format=13), (texels, 'RGBA'))
        low = ref.convert(job(format=13, quality=1), (texels, 'RGBA'))
        self.assertEqual(standard.payload_levels, low.payload_levels)
        self.assertNotEqual(standard.hash, low.hash)

    def test_r8_hashes_the_stored_rgba_bytes(self):
        texels = np.arange(16, dtype=np.uint8).reshape(4, 4, 1)
        result = ref.convert(job(format=9), (texels, 'R'))
        self.assertEqual(result.payload_levels, [texels.tobytes()])
        stored = np.zeros((4, 4, 4), dtype=np.uint8)
        stored[..., 0] = texels[..., 0]
        stored[..., 3] = 255
        words = struct.pack('<10I', 1, 4, 4, 1, 1, 0, 0, 1, 1, 3)
        self.assertEqual(result.hash, hashlib.md5(stored.tobytes() + words).digest())


class Storage(unittest.TestCase):
    def test_bytes_linear(self):
        stored = ref.store_levels(ref.FloatImage([rgba(1.0, 0.5, -0.2, 1.7)], True), 1, False)[0]
        self.assertEqual(stored.ravel().tolist(), [255, 127, 0, 255])
        stored = ref.store_levels(ref.FloatImage([rgba(0.999, 0, 0, 0)], True), 1, False)[0]
        self.assertEqual(stored.ravel()[0], 254)

    def test_bytes_srgb_round_to_nearest_alpha_included(self):
        # 0.5 encodes to 0.7353569 (1.055 * 0.5 ** (1 / 2.4) - 0.055): 187.516 bytes, 48191.6 shorts.
        stored = ref.store_levels(ref.FloatImage([rgba(0.5, 0.5, 0.5, 0.5)], True), 1, True)[0]
        self.assertEqual(stored.ravel().tolist(), [188] * 4)
        stored = ref.store_levels(ref.FloatImage([rgba(0.5, 0, 0, 0)], True), 3, True)[0]
        self.assertEqual(int(stored.ravel()[0]), 48192)
        # Linear values still truncate: 0.5 * 255 = 127.5.
        stored = ref.store_levels(ref.FloatImage([rgba(0.5, 0, 0, 0)], True), 1, False)[0]
        self.assertEqual(int(stored.ravel()[0]), 127)

    def test_srgb_white_stays_whole(self):
        # Without care float32 gives 1.055 - 0.055 = 0.99999994 for 1.0 and the float above it.
        above = np.nextafter(F(1.0), F(2.0))
        x = np.array([1.0, above, np.nextafter(above, F(2.0)), 2.0], dtype=np.float32)
        encoded = ref.srgb_encode(x)
        self.assertEqual(encoded[:3].tolist(), [1.0, 1.0, above])
        self.assertAlmostEqual(float(encoded[3]), 1.055 * 2.0 ** (1 / 2.4) - 0.055, places=6)
        stored = ref.store_levels(ref.FloatImage([rgba(1.0, 1.0, 0.0, above)], True), 1, True)[0]
        self.assertEqual(stored.ravel().tolist(), [255, 255, 0, 255])
        stored = ref.store_levels(ref.FloatImage([rgba(1.0, 0, 0, 0)], True), 3, True)[0]
        self.assertEqual(int(stored.ravel()[0]), 65535)
        stored = ref.store_levels(ref.FloatImage([rgba(1.0, 1.0, 0.0, 1.0)], True), 6, True)[0]
        self.assertEqual(stored.ravel().tolist(), [0x3C00, 0x3C00, 0, 0x3C00])
        stored = ref.store_levels(ref.FloatImage([rgba(1.0, 1.0, 0.0, 1.0)], True), 8, True)[0]
        self.assertEqual(stored.ravel().tolist(), [1.0, 1.0, 0.0, 1.0])

    def test_srgb_sources_come_back_in_their_own_depth(self):
        # Every 8-bit and 16-bit value, decoded from sRGB and stored again.
        for dtype, storage_type in ((np.uint8, 1), (np.uint16, 3)):
            top = int(np.iinfo(dtype).max)
            values = np.arange(top + 1, dtype=np.uint32).astype(dtype).reshape(1, -1, 4)
            image = ref.to_float_image(values, True)
            stored = ref.store_levels(image, storage_type, True)[0]
            self.assertTrue(np.array_equal(stored.ravel(), values.ravel()), dtype)

    def test_halves_are_not_clamped(self):
        stored = ref.store_levels(ref.FloatImage([rgba(-0.5, 70000.0, 1.0, 0.0)], False), 6, False)[0]
        self.assertEqual(stored.ravel().tolist(), [0xB800, 0x7C00, 0x3C00, 0x0000])

    def test_float_to_half_table(self):
        cases = [(1.0, 0x3C00), (-2.0, 0xC000), (65504.0, 0x7BFF), (65520.0, 0x7BFF), (65536.0, 0x7C00),
                 (2.0 ** -24, 0x0001), (-(2.0 ** -24), 0x8001), (-(2.0 ** -25), 0x8000), (-0.0, 0x0000),
                 (1.0 / 3.0, 0x3555), (float('inf'), 0x7C00), (float('-inf'), 0xFC00)]
        values = np.array([c[0] for c in cases], dtype=np.float32)
        self.assertEqual(ref.float_to_half(values).tolist(), [c[1] for c in cases])
        nan = np.array([0x7FC00000, 0x7F800001], dtype=np.uint32).view(np.float32)
        self.assertEqual(ref.float_to_half(nan).tolist(), [0x7E00, 0x7C01])

    def test_half_to_float_is_exact(self):
        halves = np.arange(65536, dtype=np.uint32).astype(np.uint16)
        floats = ref.half_to_float(halves)
        self.assertEqual(floats[0x0001], F(2.0 ** -24))
        self.assertEqual(floats[0x3C00], F(1.0))
        self.assertEqual(floats[0x8000].view(np.uint32), 0x80000000)
        back = ref.float_to_half(floats)
        keep = halves != 0x8000  # -0.0 becomes the positive zero
        self.assertTrue(np.array_equal(back[keep], halves[keep]))


class FloatImages(unittest.TestCase):
    def test_integer_sources(self):
        for srgb in (False, True):
            f = ref.to_float_image(np.array([[[255, 0]]], dtype=np.uint8), srgb).levels[0]
            self.assertEqual(f.ravel().tolist(), [1.0, 0.0])
        f = ref.to_float_image(np.array([[[65535]]], dtype=np.uint16), False).levels[0]
        self.assertEqual(f.ravel()[0], F(1.0))
        alpha = ref.to_float_image(np.array([[[128]]], dtype=np.uint8), True).levels[0].ravel()[0]
        self.assertAlmostEqual(float(alpha), 0.2159, places=4)
        self.assertEqual(alpha.dtype, np.float32)

    def test_decode_keeps_negatives_linear(self):
        x = np.array([-0.5, 0.04045], dtype=np.float32)
        self.assertEqual(ref.srgb_decode(x).tolist(), [F(-0.5) / F(12.92), F(0.04045) / F(12.92)])

    def test_expand(self):
        image = ref.to_float_image(np.array([[[51]]], dtype=np.uint8), False)
        ref.expand_to_rgba(image)
        self.assertEqual(image.levels[0].ravel().tolist(), [F(51) / F(255), 0.0, 0.0, 1.0])
        image = ref.to_float_image(np.array([[[51, 102]]], dtype=np.uint8), False)
        ref.expand_to_rgba(image)
        self.assertEqual(image.levels[0].ravel().tolist()[2:], [0.0, 1.0])


class MipChains(unittest.TestCase):
    def test_one_texel_stays(self):
        level = rgba(0.1, 0.2, 0.3, 0.4)
        self.assertTrue(np.array_equal(ref.downsample_box(level), level))

    def test_four_by_one_averages_neighbours(self):
        level = np.array([1, 2, 3, 4], dtype=np.float32).reshape(1, 1, 4, 1)
        self.assertEqual(ref.downsample_box(level).ravel().tolist(), [1.5, 3.5])

    def test_odd_trailing_column_unused(self):
        level = np.array([[1, 1, 3, 3, 100], [1, 1, 3, 3, 100]], dtype=np.float32).reshape(1, 2, 5, 1)
        self.assertEqual(ref.downsample_box(level).ravel().tolist(), [1.0, 3.0])

    def test_depth_five_uses_slices_zero_to_three(self):
        level = np.arange(5, dtype=np.float32).reshape(5, 1, 1, 1) * np.ones((5, 2, 2, 1), dtype=np.float32)
        out = ref.downsample_box(level)
        self.assertEqual(out.shape, (2, 1, 1, 1))
        self.assertEqual(out.ravel().tolist(), [0.5, 2.5])

    def test_chain_rebuilt_from_level_zero(self):
        image = ref.FloatImage([np.ones((1, 64 >> k, 64 >> k, 4), dtype=np.float32) * k for k in range(7)], True)
        ref.build_mip_chain(image, 3)
        self.assertEqual(len(image.levels), 4)
        self.assertEqual(float(image.levels[3].max()), 0.0)
        self.assertEqual([lv.shape[1:3] for lv in image.levels], [(64, 64), (32, 32), (16, 16), (8, 8)])

    def test_mip_count_clamp(self):
        self.assertEqual([ref.halvings_above_four(d) for d in (256, 16, 5, 4, 1)], [6, 2, 1, 0, 0])

    def test_strip_widths(self):
        self.assertTrue(ref._is_inlined_strip_width(508))
        self.assertTrue(ref._is_inlined_strip_width(384))
        self.assertFalse(ref._is_inlined_strip_width(300))
        self.assertFalse(ref._is_inlined_strip_width(13))
        self.assertFalse(ref._is_inlined_strip_width(64))


class NormalMaps(unittest.TestCase):
    def test_integer_rgb_texels(self):
        level = rgba(1.0, F(128) / F(255), F(128) / F(255), 0.25)
        ref.normalize_normals(level, True, 2)
        self.assertAlmostEqual(float(level[..., 0]), 0.99999, places=5)
        self.assertAlmostEqual(float(level[..., 1]), 0.50196, places=5)
        self.assertEqual(float(level[..., 3]), 0.25)
        level = rgba(F(128) / F(255), F(128) / F(255), F(128) / F(255), 1.0)
        ref.normalize_normals(level, True, 2)
        for c in range(3):
            self.assertAlmostEqual(float(level[..., c]), 0.78868, places=5)
        self.assertEqual(level.dtype, np.float32)

    def test_zero_vector_of_float_source_stays(self):
        level = rgba(0.0, 0.0, 0.0, 1.0)
        ref.normalize_normals(level, False, 2)
        self.assertEqual(level.ravel().tolist(), [0.0, 0.0, 0.0, 1.0])

    def test_rg_without_z_changes_nothing(self):
        level = rgba(0.3, 0.3, 0.0, 1.0)
        ref.normalize_normals(level, False, 1)
        self.assertEqual(level.ravel().tolist(), [F(0.3), F(0.3), 0.0, 1.0])

    def test_normal_z(self):
        image = ref.FloatImage([np.array([0, 0, 0, 1, 0.8, 0.8, 0, 1], dtype=np.float32).reshape(1, 1, 2, 4)], False)
        self.assertEqual(ref.compute_normal_z(image).levels[0].ravel().tolist(), [1.0, 0.0])


class Downscale(unittest.TestCase):
    def test_plans(self):
        self.assertEqual(ref.plan_downscale(0, 1.0, 512, 512), [])
        self.assertEqual(ref.plan_downscale(0, 1.5, 100, 60), [(64, 40)])
        self.assertEqual(ref.plan_downscale(1, 2.0, 6, 6), [(4, 4)])
        self.assertEqual(ref.plan_downscale(1, 2.0, 4, 4), [(4, 4)])
        self.assertEqual(ref.plan_downscale(0, 3.0, 512, 512), [(340, 340), (168, 168)])
        self.assertEqual(ref.plan_downscale(2, 4.0, 512, 512), [(256, 256), (128, 128)])

    def test_equal_sizes_return_the_source(self):
        level = np.random.RandomState(3).rand(1, 5, 7, 4).astype(np.float32)
        self.assertTrue(np.array_equal(ref.resample_bilinear(level, 7, 5), level))

    def test_halving_samples_between_texels(self):
        level = np.array([0, 1, 2, 3], dtype=np.float32).reshape(1, 1, 4, 1)
        self.assertEqual(ref.resample_bilinear(level, 2, 1).ravel().tolist(), [0.5, 2.5])


class Converters(unittest.TestCase):
    def test_byte_targets(self):
        texel = np.array([[[[1, 2, 3, 4]]]], dtype=np.uint8)
        expected = {'PF_BYTE_R8': b'\x01', 'PF_BYTE_RG16': b'\x01\x02', 'PF_BYTE_RGB24': b'\x01\x02\x03',
                    'PF_BYTE_BGR24': b'\x03\x02\x01', 'PF_BYTE_RGBA32': b'\x01\x02\x03\x04',
                    'PF_BYTE_BGRA32': b'\x03\x02\x01\x04'}
        for target, data in expected.items():
            self.assertEqual(ref.convert_level(texel, 1, target), data, target)

    def test_pixel_format_selection(self):
        self.assertEqual(ref.select_pixel_format(2, 'RG', 'SIGNED_FLOAT'), 'PF_BYTE_RG16')
        with self.assertRaises(ref.Refused):
            ref.select_pixel_format(3, 'RGB', 'SIGNED_HALF')

    def test_rgb24_becomes_rgba32_on_dds(self):
        result = ref.convert(job(format=11), (np.zeros((4, 4, 3), dtype=np.uint8), 'RGB'))
        self.assertEqual(result.pixel_format, 'PF_BYTE_RGBA32')
        self.assertEqual(result.descriptor['channels'], 4)


class DdsHeader(unittest.TestCase):
    def test_rgba8_legacy_header_with_marks(self):
        texels = np.zeros((8, 8, 4), dtype=np.uint8)
        result = ref.convert(job(format=13), (texels, 'RGBA'))
        dds = result.dds_bytes()
        self.assertEqual(len(dds), 128 + 8 * 8 * 4 + 4 * 4 * 4)
        flags, height, width = struct.unpack_from('<3I', dds, 8)
        self.assertEqual((flags, height, width), (0x21007, 8, 8))
        self.assertEqual(struct.unpack_from('<I', dds, 28)[0], 2)
        self.assertEqual(dds[32:36], b'GLMK')
        self.assertEqual(struct.unpack_from('<I', dds, 40)[0], 0xA)
        self.assertEqual(dds[44:60], result.hash)
        self.assertEqual(struct.unpack_from('<6I', dds, 80), (0x41, 0, 32, 0xFF, 0xFF00, 0xFF0000))
        self.assertEqual(struct.unpack_from('<2I', dds, 108), (0x401000, 0))

    def test_bgra_and_r8_use_dx10(self):
        for fmt, dxgi in ((14, 87), (9, 61), (10, 49)):
            result = ref.convert(job(format=fmt), (np.zeros((4, 4, 4), dtype=np.uint8), 'RGBA'))
            dds = result.dds_bytes()
            self.assertEqual(dds[84:88], b'DX10')
            self.assertEqual(struct.unpack_from('<5I', dds, 128), (dxgi, 3, 0, 1, 0))

    def test_float_targets_use_fourcc(self):
        for fmt, fourcc in ((15, 113), (16, 116)):
            result = ref.convert(job(format=fmt), (np.zeros((4, 4, 4), dtype=np.uint8), 'RGBA'))
            self.assertEqual(struct.unpack_from('<2I', result.dds_bytes(), 80), (4, fourcc))

    def test_large_top_level_has_no_keep_flag(self):
        result = ref.convert(job(format=13, num_mipmaps=0), (np.zeros((128, 256, 4), dtype=np.uint8), 'RGBA'))
        self.assertEqual(struct.unpack_from('<I', result.dds_bytes(), 40)[0], 0x8)

    def test_difference_report_names_level_and_texel(self):
        texels = np.zeros((8, 8, 4), dtype=np.uint8)
        result = ref.convert(job(format=13), (texels, 'RGBA'))
        actual = bytearray(result.dds_bytes())
        self.assertIsNone(ref.describe_difference(result, bytes(actual)))
        actual[128 + 256 + 4 * (4 * 1 + 2) + 1] = 9
        self.assertIn('level 1 byte 25 (texel x=2 y=1, byte 1 of 4)', ref.describe_difference(result, bytes(actual)))


class PngFiles(unittest.TestCase):
    def test_round_trip_of_every_layout(self):
        rng = np.random.RandomState(5)
        with tempfile.TemporaryDirectory() as tmp:
            for comps, image_format in ((1, 'R'), (2, 'RGB'), (3, 'RGB'), (4, 'RGBA')):
                for dtype, top in ((np.uint8, 256), (np.uint16, 65536)):
                    texels = rng.randint(0, top, size=(3, 5, comps)).astype(dtype)
                    path = os.path.join(tmp, 'x.png')
                    ref.write_png(path, texels)
                    read, fmt = ref.read_png(path)
                    self.assertEqual(fmt, image_format)
                    self.assertEqual(read.dtype, dtype)
                    self.assertTrue(np.array_equal(read, texels))

    def test_filtered_rows_from_pillow(self):
        from PIL import Image
        rng = np.random.RandomState(6)
        texels = rng.randint(0, 256, size=(9, 11, 3)).astype(np.uint8)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, 'p.png')
            Image.fromarray(texels, 'RGB').save(path, optimize=True)
            self.assertTrue(np.array_equal(ref.read_png(path)[0], texels))


if __name__ == '__main__':
    unittest.main()
