#!/usr/bin/env bash
# Installs every Debian package that building, testing and fuzzing glimmark need.
# Safe to run again: packages already installed are skipped. Run as root (or with sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libpng-dev libjpeg-dev
  libcrypto++-dev libtinyxml2-dev libastcenc-dev libsquish-dev libgtest-dev libgmock-dev
  python3-pil python3-numpy astcenc libjpeg-turbo-progs openssl ca-certificates xvfb xauth
  clang libclang-rt-14-dev
)
# Benchmarks only, never needed by the build or the tests: a peer encoder, and
# real photographs and game textures for the benchmarks' corpora.
if [ "${GLIMMARK_BENCH_PACKAGES:-0}" = 1 ]; then
  packages+=(libnvtt-bin python3-skimage neverball-data extremetuxracer-data)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
