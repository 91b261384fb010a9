#!/usr/bin/env bash
# Packing of the mixed corpus: every zefpack level (and -s, -s-, -mt) against tar piped
# through gzip -9, zstd -19 --long, xz -6 and brotli -q9, all single-threaded unless a row
# says otherwise. Prints one table: archive size and its ratio to gzip -9 (below 1: smaller),
# packing time and rate, native extraction time, peak memory of packing and extraction;
# with a Windows build folder also `zef.exe t` under Wine. Then a row per content class
# (each top folder of the corpus packed alone): the size of every level against gzip -9,
# marked where a level is larger than gzip -9 or than the level below it.
# Usage: bench/pack_bench.sh [BUILD_DIR] [CORPUS_MIB] [WIN32_BUILD_DIR]
#   ZEF_CORPUS=DIR uses a corpus folder made before (build_corpus.py OUT MIB);
#   ZEF_BENCH_CLASSES_ONLY=1 prints only the rows per content class.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
mib=${2:-20}
win=${3:-}
[ -n "$win" ] && win=$(cd "$win" && pwd)
work=$here/build/bench-pack
corpus_script=${ZEF_CORPUS_SCRIPT:-$here/../shared/bench/build_corpus.py}
mkdir -p "$work"
cd "$work"

if [ -n "${ZEF_CORPUS:-}" ] && [ -d "$ZEF_CORPUS" ]; then
  rm -rf corpus && ln -s "$ZEF_CORPUS" corpus
elif [ ! -e corpus ]; then
  python3 "$corpus_script" "$work/corpus-files" "$mib" >/dev/null
  ln -s corpus-files corpus
fi
size=$(du -sbL corpus | cut -f1)
echo "corpus: $size bytes in $(find -L corpus -type f | wc -l) files; $(nproc) cores"

timed() {  # out_file, command...: runs it, prints "seconds peak_kib"
  local out=$1; shift
  /usr/bin/time -f "%e %M" -o run.time bash -c "$*" >/dev/null 2>"$out.err" || { cat "$out.err" >&2; exit 1; }
  cat run.time
}

rows=()
row() {  # label, archive file, pack "seconds kib", extract "seconds kib", wine seconds
  local label=$1 file=$2 pack=$3 ext=$4 wine=${5:--}
  local bytes; bytes=$(stat -c %s "$file")
  read -r pt pm <<<"$pack"
  read -r xt xm <<<"$ext"
  rows+=("$(awk -v l="$label" -v b="$bytes" -v g="$gzip_bytes" -v s="$size" -v pt="$pt" -v pm="$pm" -v xt="$xt" \
    -v xm="$xm" -v w="$wine" 'BEGIN {
      printf "%-24s %11d %6.3f %8.2f %7.2f %8.2f %9d %9d %8s", l, b, b / g, pt, s / 1e6 / (pt > 0 ? pt : 0.01), xt,
        pm, xm, w }')")
}

extract_zef() {  # archive: native zef x into a fresh folder
  rm -rf out && mkdir out
  timed x "cd out && '$bin/zef' x -y -inul ../$1"
}
wine_test() {  # archive: zef.exe t under Wine, seconds
  if [ -z "$win" ]; then echo -; return; fi
  local start end
  start=$(date +%s.%N)
  WINEDEBUG=-all "$here/scripts/wine_run.sh" "$win/zef.exe" t -inul "$1" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
extract_tar() {  # archive, decompressor
  rm -rf out && mkdir out
  timed x "cd out && $2 < ../$1 | tar -xf -"
}

# Peers: tar of the corpus piped through the compressor (tar's own time included).
peer() {  # label, file, compress command, decompress command
  local p; p=$(timed c "tar -chf - corpus | $3 > $2")
  [ "$1" = "gzip -9" ] && gzip_bytes=$(stat -c %s "$2")
  row "$1" "$2" "$p" "$(extract_tar "$2" "$4")" -
}
if [ "${ZEF_BENCH_CLASSES_ONLY:-}" = "" ]; then
peer "gzip -9" peer.tar.gz "gzip -9" "gzip -dc"
peer "zstd -19 --long" peer.tar.zst "zstd -19 --long -T1 -q" "zstd -dc --long -q"
peer "xz -6" peer.tar.xz "xz -6 -T1" "xz -dc"
peer "brotli -q9" peer.tar.br "brotli -q 9 -c" "brotli -dc"

ours() {  # label, switches
  rm -f ours.zef
  local p; p=$(timed c "'$bin/zefpack' a -inul $2 ours.zef corpus/")
  row "$1" ours.zef "$p" "$(extract_zef ours.zef)" "$(wine_test ours.zef)"
}
for m in 1 2 3 4 5; do ours "zefpack -m$m -mt 1" "-m$m -mt 1"; done
ours "zefpack -m5 -s -mt 1" "-m5 -s -mt 1"
for m in 1 3 5; do
  ours "zefpack -m$m -s- -mt 1" "-m$m -s- -mt 1"
  ours "zefpack -m$m -s- -mt 4" "-m$m -s- -mt 4"
done
ours "zefpack -m3 -mt 4" "-m3 -mt 4"
ours "zefpack -m5 -mt 4" "-m5 -mt 4"

printf '%-24s %11s %6s %8s %7s %8s %9s %9s %8s\n' "packer" "bytes" "/gzip" "pack s" "MB/s" "x s" \
  "pack KiB" "x KiB" "wine t s"
printf '%s\n' "${rows[@]}"
fi

echo
echo "per content class: bytes of each level (-mt 1) and of tar | gzip -9; '>' marks a size above"
echo "gzip -9 or above the level below"
printf '%-12s %10s' class "gzip -9"
for m in 1 2 3 4 5; do printf ' %11s' "-m$m"; done
printf '\n'
for class in $(ls -L corpus); do
  [ -d "corpus/$class" ] || continue
  g=$(tar -chf - -C corpus "$class" | gzip -9 | wc -c)
  printf '%-12s %10d' "$class" "$g"
  prev=$g
  for m in 1 2 3 4 5; do
    rm -f "$work/class.zef"
    (cd corpus && "$bin/zefpack" a -inul -m$m -mt 1 "$work/class.zef" "$class")
    b=$(stat -c %s "$work/class.zef")
    mark=" "
    if [ "$b" -gt "$g" ] || [ "$b" -gt "$prev" ]; then mark=">"; fi
    printf ' %10d%s' "$b" "$mark"
    prev=$b
  done
  printf '\n'
done
