#!/usr/bin/env bash
# Folder listing benchmark: a cold run of many tiny textures in one folder
# beside the same number spread over folders of 100, counting the directory
# reads (getdents64 calls) and the system time of the run. Not a test.
#
#   bench/folder_listing_bench.sh [--binary PATH] [--dir DIR] [--count N] [--format FORMAT]
#
# The textures are 4x4 PNG files (made once with Pillow), converted with
# -format rgba32 (default) so that encoding weighs little: what is left is the
# looking up and writing of the targets. Each layout runs twice from cold (no
# target there): once under strace for the getdents64 count, once under
# /usr/bin/time for wall, user and system time. The load average is printed
# at the start and the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

binary="$root/build/src/app/glimmark/glimmark"
dir=/tmp/glimmark-folder-listing-bench
count=8000
format=rgba32
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --format) format=$2; shift 2 ;;
    *) echo "folder_listing_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$binary" ] || { echo "folder_listing_bench: no program at $binary (build it first)" >&2; exit 1; }
command -v strace >/dev/null || { echo "folder_listing_bench: strace is missing" >&2; exit 1; }

# dir/one/: count textures; dir/many/dNN/: the same count, 100 a folder.
if [ ! -f "$dir/made-$count" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  /usr/bin/python3 - "$dir" "$count" <<'EOF'
import os, sys
from PIL import Image
root, count = sys.argv[1], int(sys.argv[2])
image = Image.new("RGBA", (4, 4), (200, 120, 40, 255))
image.putpixel((0, 0), (0, 0, 0, 0))  # alpha that is not trivial
for i in range(count):
    for folder in (os.path.join(root, "one"), os.path.join(root, "many", "d%03d" % (i // 100))):
        os.makedirs(folder, exist_ok=True)
        image.save(os.path.join(folder, "tex%05d.png" % i))
EOF
  touch "$dir/made-$count"
fi

clean() { find "$dir" -name '*.dds' -delete; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load at start: $(load)"
printf '%-28s %14s %9s %9s %9s\n' layout getdents64 wall user system
for layout in one many; do
  clean
  strace -f -c -e trace=getdents64 -o "$dir/strace.txt" \
    "$binary" -silent -disableCacheServer -format "$format" -recursive -inputs "$dir/$layout" >/dev/null 2>&1
  calls=$(awk '$NF == "getdents64" { print $4 }' "$dir/strace.txt")
  clean
  /usr/bin/time -o "$dir/time.txt" -f '%e %U %S' "$binary" -silent -disableCacheServer -format "$format" \
    -recursive -inputs "$dir/$layout" >/dev/null 2>&1
  read -r wall user system <"$dir/time.txt"
  label="$layout folder"
  [ "$layout" = many ] && label="$((count / 100)) folders of 100"
  [ "$layout" = one ] && label="1 folder of $count"
  printf '%-28s %14s %8ss %8ss %8ss\n' "$label" "$calls" "$wall" "$user" "$system"
done
clean
echo "load at end: $(load)"
