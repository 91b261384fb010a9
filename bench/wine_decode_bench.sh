#!/usr/bin/env bash
# The shipped 32-bit decoder against zlib built with the same cross compiler: `zef.exe t` on a
# zef archive of the corpus and a zlib gunzip (bench/gunzip_peer.c) on a tar.gz (gzip -9) of the
# same files, both under Wine, taking turns so that both meet the same load. Start-up and exit
# are measured alone, the same way, on one small file: `zef.exe t` of its archive and the peer
# on its tar.gz. Also the native `zef t` against `gzip -dc`. Every file is read once before the timed
# turns (warm cache). Prints the medians and best times, the median ratio of the turns, the
# sizes of both executables and that of the module (zefsfx.exe of the same build).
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
# The prefix is made (once) by the runner; the timed runs call wine itself with the runner's
# settings, so that no run pays for an extra shell.
run_wine() { "$here/scripts/wine_run.sh" "$@"; }
wine_direct() { WINEPREFIX=$ZEF_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32 wine "$@"; }

[ -d "$corpus" ] || python3 "$corpus_script" "$corpus" 20 >/dev/null
mkdir -p "$work"
cd "$work"
i686-w64-mingw32-gcc -O2 "$here/bench/gunzip_peer.c" -static -lz -o gunzip_peer.exe
cp "$win/zef.exe" zef.exe
rm -rf corpus.zef corpus.tar.gz small.zef small.tar.gz small
mkdir small && echo "one small file" > small/small.txt
"$native/zefpack" a -q small.zef small
tar cf - small | gzip -9 > small.tar.gz
rm -r small
# shellcheck disable=SC2086
(cd "$(dirname "$corpus")" && "$native/zefpack" a -q $switches "$work/corpus.zef" "$(basename "$corpus")")
(cd "$(dirname "$corpus")" && tar cf - "$(basename "$corpus")") | gzip -9 > corpus.tar.gz
plain=$(du -sb "$corpus" | cut -f1)

# Every run must succeed before anything is timed (this also warms the cache).
run_wine zef.exe t -inul corpus.zef >/dev/null
run_wine gunzip_peer.exe corpus.tar.gz >/dev/null
run_wine zef.exe t -inul small.zef >/dev/null
run_wine gunzip_peer.exe small.tar.gz >/dev/null
"$native/zef" t -inul corpus.zef >/dev/null
gzip -dc corpus.tar.gz >/dev/null

seconds() {  # command...: wall seconds of one run (the shell's clock, no process for it)
  local s e
  s=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  e=$EPOCHREALTIME
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}

# Keep one Wine server for all runs, so that no run pays for starting it.
WINEPREFIX=$ZEF_WINEPREFIX wineserver -p >/dev/null 2>&1 || true
trap 'WINEPREFIX=$ZEF_WINEPREFIX wineserver -k 2>/dev/null || true' EXIT
zw=() gw=() zn=() gn=() rw=() rn=() ze=() ge=()
for ((i = 0; i < turns; i++)); do
  # Start-up and exit alone: the same programs on one small file.
  if ((i % 2 == 0)); then
    ze+=("$(seconds wine_direct zef.exe t -inul small.zef)") ge+=("$(seconds wine_direct gunzip_peer.exe small.tar.gz)")
    a=$(seconds wine_direct zef.exe t -inul corpus.zef); b=$(seconds wine_direct gunzip_peer.exe corpus.tar.gz)
    c=$(seconds "$native/zef" t -inul corpus.zef); d=$(seconds gzip -dc corpus.tar.gz)
  else
    ge+=("$(seconds wine_direct gunzip_peer.exe small.tar.gz)") ze+=("$(seconds wine_direct zef.exe t -inul small.zef)")
    b=$(seconds wine_direct gunzip_peer.exe corpus.tar.gz); a=$(seconds wine_direct zef.exe t -inul corpus.zef)
    d=$(seconds gzip -dc corpus.tar.gz); c=$(seconds "$native/zef" t -inul corpus.zef)
  fi
  zw+=("$a") gw+=("$b") zn+=("$c") gn+=("$d")
  rw+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  rn+=("$(awk -v a="$c" -v b="$d" 'BEGIN { printf "%.4f", b / a }')")
done
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbs() { awk -v s="$1" -v n="$plain" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

echo "corpus: $plain bytes in $(find "$corpus" -type f | wc -l) files; zefpack switches: ${switches:-(default)}; $turns turns"
zs=$(median "${ze[@]}") gs=$(median "${ge[@]}")
echo "Wine start-up and exit, one small file (median): zef.exe $zs s, gunzip_peer.exe $gs s"
printf '%-28s %12s %10s %10s %10s\n' "decoder" "archive" "median s" "best s" "MB/s"
row() {  # label, archive, times...
  local label=$1 archive=$2; shift 2
  printf '%-28s %12d %10s %10s %10s\n' "$label" "$(stat -c %s "$archive")" "$(median "$@")" "$(best "$@")" \
    "$(mbs "$(median "$@")")"
}
row "zef.exe t (Wine)" corpus.zef "${zw[@]}"
row "zlib gunzip.exe (Wine)" corpus.tar.gz "${gw[@]}"
row "zef t (native)" corpus.zef "${zn[@]}"
row "gzip -dc (native)" corpus.tar.gz "${gn[@]}"
echo "speed ratio zef / zlib under Wine, median of $turns turns: $(median "${rw[@]}") (above 1: zef is faster)"
echo "speed ratio zef / gzip natively, median of $turns turns:   $(median "${rn[@]}")"
awk -v z="$(median "${zw[@]}")" -v g="$(median "${gw[@]}")" -v zs="$zs" -v gs="$gs" 'BEGIN {
  printf "decoding alone under Wine (medians less the start-up medians): zef / zlib %.3f\n", (g - gs) / (z - zs) }'
echo "sizes: zef.exe $(stat -c %s zef.exe) bytes, gunzip_peer.exe $(stat -c %s gunzip_peer.exe) bytes"
if [ -f "$win/zefsfx.exe" ]; then
  echo "module: zefsfx.exe $(stat -c %s "$win/zefsfx.exe") bytes (limit 204800)"
fi
