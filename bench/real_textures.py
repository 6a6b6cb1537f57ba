#!/usr/bin/python3
"""Real textures for the benchmarks, from Debian packages installed here.

    real_textures.py FOLDER [COUNT] [SIDE]

Writes FOLDER/bc1 (opaque) and FOLDER/bc7 (with alpha), up to COUNT PNG files
each (default 100): the photographs of python3-skimage first, then textures of
neverball-data and extremetuxracer-data evenly spaced over what is installed
(GLIMMARK_BENCH_PACKAGES=1 scripts/setup.sh installs them). Every colour image
counts that is, cut around its centre to a power of two each way, at least SIDE
texels a side (default 64): the program resizes other sizes, and results are
compared with the source. Nothing of the packages is kept in the repository.
"""
import glob, os, sys
from PIL import Image

root = sys.argv[1]
PER_GROUP = int(sys.argv[2]) if len(sys.argv) > 2 else 100
SIDE = int(sys.argv[3]) if len(sys.argv) > 3 else 64
# Package, folder, files: the photographs first, then the games' textures
# (not neverball's level screenshots).
SOURCES = [
    ("python3-skimage", "/usr/lib/python3/dist-packages/skimage/data", "*"),
    ("neverball-data", "/usr/share/games/neverball/textures", "**/*"),
    ("neverball-data", "/usr/share/games/neverball/png", "**/*"),
    ("neverball-data", "/usr/share/games/neverball/item", "**/*"),
    ("neverball-data", "/usr/share/games/neverball/ball", "**/*"),
    ("extremetuxracer-data", "/usr/share/games/etr", "**/*"),
]

def power_of_two_below(n):
    p = 1
    while p * 2 <= n:
        p *= 2
    return p

found = {"bc1": [], "bc7": []}
packages = set()
for package, folder, pattern in SOURCES:
    for path in sorted(glob.glob(os.path.join(folder, pattern), recursive=True)):
        if not path.lower().endswith((".png", ".jpg", ".jpeg")):
            continue
        try:
            image = Image.open(path)
            image.load()
        except Exception:
            continue
        if image.mode not in ("RGB", "RGBA", "P", "PA"):
            continue
        w, h = (power_of_two_below(s) for s in image.size)
        if min(w, h) < SIDE:
            continue
        image = image.convert("RGBA")
        left, top = (image.size[0] - w) // 2, (image.size[1] - h) // 2
        image = image.crop((left, top, left + w, top + h))
        alpha = image.getextrema()[3][0] < 255
        found["bc7" if alpha else "bc1"].append((image if alpha else image.convert("RGB"), package, path))
        packages.add(package)
if not packages:
    sys.exit("batch_bench: no real textures installed (GLIMMARK_BENCH_PACKAGES=1 scripts/setup.sh)")
for group, images in found.items():
    os.makedirs(os.path.join(root, group), exist_ok=True)
    # Evenly spaced over what was found, photographs included first; each once
    # when there is room for all.
    photos = [i for i in images if i[1] == "python3-skimage"]
    rest = [i for i in images if i[1] != "python3-skimage"]
    room = max(0, PER_GROUP - len(photos))
    chosen = photos + (rest if room >= len(rest) else [rest[k * len(rest) // room] for k in range(room)])
    for n, (image, package, path) in enumerate(chosen[:PER_GROUP]):
        image.save(os.path.join(root, group, "r%03d.png" % n))
    print("real %s: %d textures (%s)" % (group, len(chosen[:PER_GROUP]), ", ".join(sorted({c[1] for c in chosen}))))
