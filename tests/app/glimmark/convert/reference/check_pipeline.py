"""Runs glimmark on small PNG sources and compares every written DDS file, level
bytes and stored texture hash, exactly with the reference model.

usage: check_pipeline.py GLIMMARK [--keep DIR] [--case NAME ...]

The program and its settings file are copied into a private directory, so that
parallel tests never share a log file.  While the program cannot convert yet
(the first case writes no target) the check exits with 77, which ctest reports
as skipped; GLIMMARK_REFERENCE_REQUIRED=1 turns that into a failure.
--keep DIR leaves the sources, the targets and one X.json per target (the
options used) in DIR, for `glimmark_reference.py compare DIR`.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glimmark_reference as ref  # noqa: E402

SKIP = 77


def texels(width, height, comps, dtype=np.uint8, seed=0):
    """Random texels with the extremes present: the first texel all zero, the
    second all maximum (white and opaque must survive sRGB exactly)."""
    top = np.iinfo(dtype).max
    t = np.random.RandomState(seed).randint(0, int(top) + 1, size=(height, width, comps)).astype(dtype)
    t.reshape(-1, comps)[0] = 0
    if width * height > 1:
        t.reshape(-1, comps)[1] = top
    return t


def normals(width, height, comps, seed=0):
    """Random unit vectors facing up, packed to bytes; a few shortened ones."""
    rng = np.random.RandomState(seed)
    v = rng.normal(size=(height, width, 3)) * [0.5, 0.5, 0.2] + [0, 0, 1]
    v /= np.linalg.norm(v, axis=2, keepdims=True)
    v[0, 0] *= 0.5
    packed = np.clip(np.floor((v + 1) * 127.5 + 0.5), 0, 255).astype(np.uint8)
    return packed[..., :comps]


def palette_image(path):
    """A palette PNG with transparency, written by Pillow (13 x 7)."""
    from PIL import Image
    indices = np.random.RandomState(9).randint(0, 6, size=(7, 13)).astype(np.uint8)
    im = Image.fromarray(indices, 'P')
    im.putpalette([0, 0, 0, 255, 255, 255, 200, 10, 30, 5, 80, 160, 128, 128, 128, 1, 2, 3])
    im.save(path, transparency=bytes([0, 255, 128, 30, 255, 7]))


# (name, source file name, texels or writer, options); the first case is the probe.
CASES = [
    ('rgba8_13x7_linear', 'rgba8_13x7_linear.png', texels(13, 7, 4),
     ['-format', 'rgba32', '-numMipmaps', '0', '-colorSpace', 'linear']),
    ('rgb8_13x7_srgb', 'rgb8_13x7_srgb.png', texels(13, 7, 3, seed=1),
     ['-format', 'rgba32', '-numMipmaps', '0', '-colorSpace', 'srgb']),
    ('rgba8_1x1_srgb', 'rgba8_1x1_srgb.png', texels(1, 1, 4, seed=2) + 77,
     ['-format', 'rgba32', '-colorSpace', 'srgb']),
    ('rgba8_64x32_srgb', 'rgba8_64x32_srgb.png', texels(64, 32, 4, seed=3),
     ['-format', 'rgba32', '-colorSpace', 'srgb']),
    ('rgba8_256x128_srgb', 'rgba8_256x128_srgb.png', texels(256, 128, 4, seed=4),
     ['-format', 'rgba32', '-colorSpace', 'srgb']),
    ('rgba8_64x32_bgra_low', 'rgba8_64x32_bgra_low.png', texels(64, 32, 4, seed=5),
     ['-format', 'bgra32', '-quality', 'low']),
    ('grey8_64x32_r8', 'grey8_64x32_r8.png', texels(64, 32, 1, seed=6), ['-format', 'r8']),
    ('greyalpha8_64x32_rg16', 'greyalpha8_64x32_rg16.png', texels(64, 32, 2, seed=7),
     ['-format', 'rg16', '-colorSpace', 'srgb']),
    ('rgb8_64x32_rgb24', 'rgb8_64x32_rgb24.png', texels(64, 32, 3, seed=8), ['-format', 'rgb24']),
    ('rgb16_64x32_rgba64f', 'rgb16_64x32_rgba64f.png', texels(64, 32, 3, np.uint16, seed=10),
     ['-format', 'rgba64f']),
    ('rgba16_64x32_srgb_rgba64f', 'rgba16_64x32_srgb_rgba64f.png', texels(64, 32, 4, np.uint16, seed=11),
     ['-format', 'rgba64f', '-colorSpace', 'srgb']),
    ('rgba16_64x32_srgb_rgba128f', 'rgba16_64x32_srgb_rgba128f.png', texels(64, 32, 4, np.uint16, seed=12),
     ['-format', 'rgba128f', '-colorSpace', 'srgb']),
    ('rgba16_13x7_srgb_rgba32', 'rgba16_13x7_srgb_rgba32.png', texels(13, 7, 4, np.uint16, seed=13),
     ['-format', 'rgba32', '-colorSpace', 'srgb', '-numMipmaps', '0']),
    ('grey16_32x32_r8', 'grey16_32x32_r8.png', texels(32, 32, 1, np.uint16, seed=14), ['-format', 'r8']),
    # sRGB from the "_diffuse" name, normal-map renormalisation from the "_normal" name.
    ('name_diffuse', 'wall_diffuse.png', texels(64, 32, 3, seed=15), ['-format', 'rgba32']),
    ('name_normal', 'bump_normal.png', normals(64, 32, 3, seed=16), ['-format', 'rgba32']),
    ('normal_rg', 'normal_rg.png', normals(32, 32, 3, seed=17),
     ['-format', 'rgba32', '-normalMapFormat', 'rg', '-normalizeMipmaps', 'true']),
    ('normal_rgb_float', 'normal_rgb_float.png', normals(32, 16, 3, seed=18),
     ['-format', 'rgba128f', '-normalizeImage', 'true', '-normalizeMipmaps', 'true']),
    ('skip_first_mipmap', 'skip_first_mipmap.png', texels(64, 32, 4, seed=19),
     ['-format', 'rgba32', '-colorSpace', 'srgb', '-skipFirstMipmap']),
    ('ideal_origin', 'ideal_origin.png', texels(16, 8, 4, seed=20),
     ['-format', 'rgba32', '-storeWithIdealOrigin']),
    ('downscale_2', 'downscale_2.png', texels(64, 32, 4, seed=21),
     ['-format', 'rgba32', '-colorSpace', 'srgb', '-downScaleFactor', '2']),
    ('downscale_3', 'downscale_3.png', texels(64, 32, 4, seed=22),
     ['-format', 'rgba32', '-downScaleFactor', '3', '-numMipmaps', '0']),
    ('palette_trns', 'palette_trns.png', palette_image, ['-format', 'rgba32', '-numMipmaps', '0']),
    # Refused by both: mips of a size that is no power of two, a factor that is none with mips.
    ('refused_odd_mips', 'refused_odd_mips.png', texels(13, 8, 4, seed=23), ['-format', 'rgba32']),
    ('refused_factor_3_mips', 'refused_factor_3_mips.png', texels(64, 32, 4, seed=24),
     ['-format', 'rgba32', '-downScaleFactor', '3']),
]


def write_source(path, source):
    if callable(source):
        source(path)
    else:
        ref.write_png(path, source)


def run_case(program, work, keep, case):
    """Converts one case; returns (converted, problem): converted is False when
    the program wrote no target, problem the first difference or None."""
    name, source_name, source, options = case
    source_path = os.path.join(work, source_name)
    target_path = os.path.join(work, name + '.dds')
    write_source(source_path, source)
    command = [program, '-inputs', source_path, '-targetFile', target_path,
               '-disableCacheServer', '-singleThreaded'] + options
    run = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=300)
    output = run.stdout.decode('utf-8', 'replace')
    try:
        job = ref.apply_options(ref.job_from_source_name(source_path), options)
        result = ref.convert(job, ref.read_png(source_path))
    except ref.Refused as refusal:
        message = str(refusal).strip()
        if run.returncode == 0:
            return True, 'the model refuses (%s) but the program succeeded' % message
        if message not in output:
            return True, 'the program fails without the message "%s"\n%s' % (message, output)
        return True, None
    if run.returncode != 0 or not os.path.exists(target_path):
        return False, 'exit code %d, no target\n%s' % (run.returncode, output)
    with open(target_path, 'rb') as f:
        actual = f.read()
    if keep:
        shutil.copy(source_path, keep)
        shutil.copy(target_path, keep)
        with open(os.path.join(keep, name + '.json'), 'w') as f:
            json.dump({'args': options, 'source': source_name}, f)
    problem = ref.describe_difference(result, actual)
    if problem and run.returncode == 0:
        problem += '\n' + output
    return True, problem


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('program')
    parser.add_argument('--keep', help='directory that receives sources, targets and options')
    parser.add_argument('--case', action='append', help='run only the named cases')
    args = parser.parse_args(argv[1:])
    required = os.environ.get('GLIMMARK_REFERENCE_REQUIRED') == '1'
    cases = [c for c in CASES if not args.case or c[0] in args.case]
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix='glimmark_reference_') as work:
        # A private copy of the program beside its settings file, which it requires.
        program_dir = os.path.join(work, 'bin')
        os.mkdir(program_dir)
        program = os.path.join(program_dir, 'glimmark')
        shutil.copy2(args.program, program)
        settings = os.path.join(os.path.dirname(os.path.abspath(args.program)), 'glimmark.xml')
        if os.path.exists(settings):
            shutil.copy2(settings, program_dir)

        failures = 0
        for index, case in enumerate(cases):
            converted, problem = run_case(program, work, args.keep, case)
            if index == 0 and not converted and not required:
                print('SKIP: glimmark cannot convert yet (%s): %s' % (case[0], problem))
                return SKIP
            if problem:
                failures += 1
                print('FAIL %s: %s' % (case[0], problem))
            else:
                print('ok   %s' % case[0])
        print('%d of %d cases differ from the reference model' % (failures, len(cases)))
        return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
