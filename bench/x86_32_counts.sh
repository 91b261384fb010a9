#!/usr/bin/env bash
# Instruction counts of the x86-32 decoding path, which Wine cannot time to better than a few
# per cent on a shared machine: `zef t` built natively for 32-bit Linux (-m32, no PIE, -O2 like
# the module's hot files; the same GCC as the cross compiler) under callgrind with its branch
# simulation, on a zef archive of the corpus. Prints the instructions and the mispredicted
# conditional branches (simulated) in all and for the functions above 1 % of the
# instructions (under valgrind the CRC takes its table path). Runs on two trees compare their
# 32-bit code paths.
# Usage: bench/x86_32_counts.sh [NATIVE_BUILD_DIR] [ARCHIVE]
# The archive defaults to build/bench-wine/corpus.zef (made by wine_decode_bench.sh), or is
# packed from $ZEF_CORPUS (default build/corpus) by the native zefpack.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
native=$(cd "${1:-$here/build/native}" && pwd)
archive=${2:-$here/build/bench-wine/corpus.zef}
build=$here/build/x86-32
if [ ! -f "$archive" ]; then
  corpus=${ZEF_CORPUS:-$here/build/corpus}
  archive=$here/build/x86-32-corpus.zef
  rm -f "$archive"
  (cd "$(dirname "$corpus")" && "$native/zefpack" a -q "$archive" "$(basename "$corpus")")
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-m32 -fno-pie" \
  -DCMAKE_C_FLAGS="-m32 -fno-pie" -DCMAKE_EXE_LINKER_FLAGS="-m32 -no-pie" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZEF_TESTS=OFF -DZEF_BENCH=OFF >/dev/null
cmake --build "$build" --target zef >/dev/null
out=$build/callgrind.out
valgrind --tool=callgrind --branch-sim=yes --callgrind-out-file="$out" "$build/zef" t -inul "$archive" >/dev/null 2>&1
echo "archive: $archive ($(stat -c %s "$archive") bytes)"
printf '%15s %13s  %s\n' instructions mispredicted function
# Columns: Ir (percent) Bc (percent) Bcm (percent) Bi Bim; percents may be padded with a space.
callgrind_annotate "$out" 2>/dev/null | sed 's/( /(/g' | awk '
  /PROGRAM TOTALS/ { printf "%15s %13s  all\n", $1, $5; next }
  $2 ~ /^\(([1-9][0-9]?|100)\.[0-9]+%\)$/ && $6 ~ /%\)$/ {
    name = $0; sub(/^.*\?\?\?:/, "", name); sub(/ \[.*$/, "", name)
    printf "%15s %13s  %s\n", $1, $5, substr(name, 1, 80) }'
