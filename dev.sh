#!/usr/bin/env bash
# One entry point for building and testing on Debian 12 (run as root on a fresh machine;
# missing packages are installed first).
#   ./dev.sh example   build (also the module), then run the main job on the built-in example
#   ./dev.sh test      build every configuration and run every test
#   ./dev.sh build     native build only
#   ./dev.sh bench     build and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${ZEF_FUZZ_SECONDS:-60}

configure_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null || cmake --build "$dir" -j 1
}

build_native() { configure_build build/native -DCMAKE_BUILD_TYPE=Release; }
# -O1 keeps the sanitizer run quick.
build_asan() {
  configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DZEF_SANITIZE=ON -DZEF_BENCH=OFF
}
build_win32() {
  configure_build build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DZEF_BENCH=OFF -DZEF_WINE_RUNNER="$root/scripts/wine_run.sh"
}
build_fuzz() {
  configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZEF_FUZZ=ON -DZEF_BENCH=OFF -DZEF_FUZZ_SECONDS="$fuzz_seconds"
}

run_ctest() {  # dir, label, extra args...
  local dir=$1 label=$2; shift 2
  echo "== $label"
  (cd "$dir" && ctest --output-on-failure "$@")
}

cmd=${1:-test}
case "$cmd" in
  deps) bash scripts/install_deps.sh ;;
  build) bash scripts/install_deps.sh; build_native ;;
  example)
    bash scripts/install_deps.sh
    build_native
    build_win32
    bash scripts/example.sh build/native build/win32
    ;;
  test)
    bash scripts/install_deps.sh
    status=0
    build_native && run_ctest build/native "native tests" -j "$jobs" || status=1
    build_asan && run_ctest build/asan "sanitizer tests (ASan, UBSan)" -j "$jobs" || status=1
    build_win32 && run_ctest build/win32 "Windows build under Wine" || status=1
    build_fuzz && run_ctest build/fuzz "fuzz targets, ${fuzz_seconds}s each" -j "$jobs" || status=1
    if [ $status -ne 0 ]; then echo "== some test runs FAILED"; else echo "== all test runs passed"; fi
    exit $status
    ;;
  bench)
    bash scripts/install_deps.sh
    build_native
    ./build/native/zef_bench "${@:2}"
    ;;
  *) echo "usage: $0 example|test|build|bench|deps" >&2; exit 2 ;;
esac
