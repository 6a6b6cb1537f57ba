#!/usr/bin/env bash
# glimmark developer commands. Each command installs what is missing first.
#   scripts/dev.sh run [args]  build the converter and run it (default: -help)
#   scripts/dev.sh build       build the release tree in build/
#   scripts/dev.sh test        build and run the tests (the kept fuzz corpus
#                              among them), plainly and under the address and
#                              undefined-behaviour sanitizers, and run each fuzz
#                              target for a bounded time, which adds what it
#                              finds to tests/fuzz/corpus (commit that)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

setup() { bash "$root/scripts/setup.sh"; }

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMMARK_WERROR=ON "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" "$@"
}

run_fuzz() {  # the libFuzzer targets, in a clang tree of their own; they grow tests/fuzz/corpus
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGLIMMARK_BUILD_FUZZ=ON -DGLIMMARK_SANITIZE=address,undefined >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs" --target glimmark_fuzz
  local result=0
  run_ctest build-fuzz -L fuzz || result=$?
  git -C "$root" status --short -- tests/fuzz/corpus
  return $result
}

cmd=${1:-test}
[ $# -gt 0 ] && shift
case "$cmd" in
  build)
    setup
    configure_and_build build
    ;;
  run)
    setup
    configure_and_build build -DGLIMMARK_BUILD_TESTS=OFF
    if [ -x "$root/build/src/app/glimmark/glimmark" ]; then
      if [ $# -eq 0 ]; then set -- -help; fi
      exec "$root/build/src/app/glimmark/glimmark" "$@"
    fi
    echo "dev.sh: the glimmark program is not built yet" >&2
    exit 1
    ;;
  test)
    setup
    configure_and_build build-asan -DGLIMMARK_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_ctest build-asan
    run_fuzz
    configure_and_build build
    run_ctest build
    ;;
  *)
    echo "usage: scripts/dev.sh {run [args]|build|test}" >&2
    exit 2
    ;;
esac
