#!/usr/bin/env bash
# The shipped 32-bit decoder against zlib built with the same cross compiler: `zef.exe t` on a
# zef archive of the corpus and a zlib gunzip (bench/gunzip_peer.c) on a tar.gz (gzip -9) of the
# same files, both under Wine, taking turns so that both meet the same load. Also the native
# `zef t` against `gzip -dc`. Prints the best times, the median ratio of the turns and the
# sizes of the executables.
# Usage: bench/wine_decode_bench.sh [WIN32_BUILD_DIR] [NATIVE_BUILD_DIR] [TURNS] [ZEFPACK_SWITCHES]
# The corpus is build/corpus (made by build_corpus.py, 20 MiB, when missing) or $ZEF_CORPUS.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-$here/build/win32}" && pwd)
native=$(cd "${2:-$here/build/native}" && pwd)
turns=${3:-5}
switches=${4:-}
corpus=${ZEF_CORPUS:-$here/build/corpus}
corpus_script=${ZEF_CORPUS_SCRIPT:-$here/../shared/bench/build_corpus.py}
work=$here/build/bench-wine
export ZEF_WINEPREFIX=${ZEF_WINEPREFIX:-$here/build/wineprefix-bench}
run_wine() { "$here/scripts/wine_run.sh" "$@"; }

[ -d "$corpus" ] || python3 "$corpus_script" "$corpus" 20 >/dev/null
mkdir -p "$work"
cd "$work"
i686-w64-mingw32-gcc -O2 "$here/bench/gunzip_peer.c" -static -lz -o gunzip_peer.exe
cp "$win/zef.exe" zef.exe
rm -f corpus.zef corpus.tar.gz
# shellcheck disable=SC2086
(cd "$(dirname "$corpus")" && "$native/zefpack" a -q $switches "$work/corpus.zef" "$(basename "$corpus")")
(cd "$(dirname "$corpus")" && tar cf - "$(basename "$corpus")") | gzip -9 > corpus.tar.gz
plain=$(du -sb "$corpus" | cut -f1)

# Both must succeed before anything is timed.
run_wine zef.exe t -inul corpus.zef >/dev/null
run_wine gunzip_peer.exe corpus.tar.gz >/dev/null
"$native/zef" t -inul corpus.zef >/dev/null

seconds() {  # command...: wall seconds of one run
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}

# Keep one Wine server for all runs, so that no run pays for starting it.
WINEPREFIX=$ZEF_WINEPREFIX wineserver -p >/dev/null 2>&1 || true
trap 'WINEPREFIX=$ZEF_WINEPREFIX wineserver -k 2>/dev/null || true' EXIT
zw=() gw=() zn=() gn=() rw=() rn=() ze=() ge=()
for ((i = 0; i < turns; i++)); do
  # Start-up and exit alone: zef.exe without arguments prints its usage.
  ze+=("$(seconds run_wine zef.exe)") ge+=("$(seconds run_wine gunzip_peer.exe)")
  if ((i % 2 == 0)); then
    a=$(seconds run_wine zef.exe t -inul corpus.zef); b=$(seconds run_wine gunzip_peer.exe corpus.tar.gz)
    c=$(seconds "$native/zef" t -inul corpus.zef); d=$(seconds bash -c 'gzip -dc corpus.tar.gz >/dev/null')
  else
    b=$(seconds run_wine gunzip_peer.exe corpus.tar.gz); a=$(seconds run_wine zef.exe t -inul corpus.zef)
    d=$(seconds bash -c 'gzip -dc corpus.tar.gz >/dev/null'); c=$(seconds "$native/zef" t -inul corpus.zef)
  fi
  zw+=("$a") gw+=("$b") zn+=("$c") gn+=("$d")
  rw+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  rn+=("$(awk -v a="$c" -v b="$d" 'BEGIN { printf "%.4f", b / a }')")
done
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbs() { awk -v s="$1" -v n="$plain" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

echo "corpus: $plain bytes in $(find "$corpus" -type f | wc -l) files; zefpack switches: ${switches:-(default)}"
zs=$(median "${ze[@]}") gs=$(median "${ge[@]}")
echo "Wine start-up and exit without work (median): zef.exe $zs s, gunzip_peer.exe $gs s"
printf '%-28s %12s %10s %10s\n' "decoder" "archive" "best s" "MB/s"
printf '%-28s %12d %10s %10s\n' "zef.exe t (Wine)" "$(stat -c %s corpus.zef)" "$(best "${zw[@]}")" "$(mbs "$(best "${zw[@]}")")"
printf '%-28s %12d %10s %10s\n' "zlib gunzip.exe (Wine)" "$(stat -c %s corpus.tar.gz)" "$(best "${gw[@]}")" "$(mbs "$(best "${gw[@]}")")"
printf '%-28s %12d %10s %10s\n' "zef t (native)" "$(stat -c %s corpus.zef)" "$(best "${zn[@]}")" "$(mbs "$(best "${zn[@]}")")"
printf '%-28s %12d %10s %10s\n' "gzip -dc (native)" "$(stat -c %s corpus.tar.gz)" "$(best "${gn[@]}")" "$(mbs "$(best "${gn[@]}")")"
echo "speed ratio zef / zlib under Wine, median of $turns turns: $(median "${rw[@]}") (above 1: zef is faster)"
echo "speed ratio zef / gzip natively, median of $turns turns:   $(median "${rn[@]}")"
awk -v z="$(best "${zw[@]}")" -v g="$(best "${gw[@]}")" -v zs="$zs" -v gs="$gs" 'BEGIN {
  printf "decoding alone under Wine (best time less the start-up): zef / zlib %.3f\n", (g - gs) / (z - zs) }'
echo "sizes: zef.exe $(stat -c %s zef.exe) bytes, gunzip_peer.exe $(stat -c %s gunzip_peer.exe) bytes"
