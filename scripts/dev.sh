#!/usr/bin/env bash
# glimmark developer commands. Each command installs what is missing first.
#   scripts/dev.sh run [args]  build the converter and run it (default: -help)
#   scripts/dev.sh build       build the release tree in build/
#   scripts/dev.sh test        build and run the tests (the kept fuzz corpus
#                              among them), plainly and under the address and
#                              undefined-behaviour sanitizers, the threaded ones
#                              under the thread sanitizer too, and run each fuzz
#                              target for a bounded time, which adds what it
#                              finds to tests/fuzz/corpus (commit that)
# The two work in either order on one checkout: run builds only the program,
# test always configures its trees with the tests, and a ctest run that finds
# no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

setup() { bash "$root/scripts/setup.sh"; }

# The tests that start threads of their own run once more in a ThreadSanitizer
# tree: the pool and the batch runs, and every test named for its threads
# (name a new threaded test so that this pattern finds it).
threaded_tests='Thread|Parallel|Concurrent|Bands|^WorkerPool\.|^BatchRun\.|^BatchBinary\.|^BatchConversion\.'

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLIMMARK_WERROR=ON "$@" >/dev/null
}

build_tree() {  # dir, targets... (none: everything)
  local dir=$1; shift
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$root/$dir" -j "$jobs" "${targets[@]}"
}

configure_and_build() {  # dir, extra cmake args...
  configure "$@"
  build_tree "$1"
}

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$root/$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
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
    # Only the program: whatever the tree was configured with stays as it is.
    configure build
    build_tree build glimmark
    if [ -x "$root/build/src/app/glimmark/glimmark" ]; then
      if [ $# -eq 0 ]; then set -- -help; fi
      exec "$root/build/src/app/glimmark/glimmark" "$@"
    fi
    echo "dev.sh: the glimmark program is not built yet" >&2
    exit 1
    ;;
  test)
    setup
    configure_and_build build-asan -DGLIMMARK_BUILD_TESTS=ON -DGLIMMARK_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_ctest build-asan
    configure_and_build build-tsan -DGLIMMARK_BUILD_TESTS=ON -DGLIMMARK_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -R "$threaded_tests"
    run_fuzz
    configure_and_build build -DGLIMMARK_BUILD_TESTS=ON
    run_ctest build
    ;;
  *)
    echo "usage: scripts/dev.sh {run [args]|build|test}" >&2
    exit 2
    ;;
esac
