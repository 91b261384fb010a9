#!/usr/bin/env bash
# Whole-process extraction of the mixed corpus: `zef x` against `tar -x` of the same files
# compressed with gzip -9 and zstd -19. Prints wall time and peak memory side by side and the
# ratios. Usage: bench/extract_bench.sh [BUILD_DIR] [CORPUS_MIB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
mib=${2:-20}
work=$here/build/bench-extract
corpus_script=${ZEF_CORPUS_SCRIPT:-$here/../shared/bench/build_corpus.py}
mkdir -p "$work"
cd "$work"

if [ ! -d corpus ]; then
  if [ -n "${ZEF_CORPUS:-}" ] && [ -d "$ZEF_CORPUS" ]; then
    cp -a "$ZEF_CORPUS" corpus
  else
    python3 "$corpus_script" "$work/corpus" "$mib" >/dev/null
  fi
fi

size=$(du -sb corpus | cut -f1)
echo "corpus: $size bytes in $(find corpus -type f | wc -l) files"

rm -f corpus.zef corpus.tar.gz corpus.tar.zst
/usr/bin/time -f "%e" -o pack.time "$bin/zefpack" a -q corpus.zef corpus
tar cf - corpus | gzip -9 > corpus.tar.gz
tar cf - corpus | zstd -19 -q -T1 > corpus.tar.zst

measure() {  # label, command...: best of three runs; prints "seconds peak_kib"
  local label=$1; shift
  local best_t="" best_m=""
  for _ in 1 2 3; do
    rm -rf out && mkdir out
    /usr/bin/time -f "%e %M" -o run.time "$@" >/dev/null 2>&1
    read -r t m < run.time
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

read -r zt zm < <(measure zef bash -c "cd out && '$bin/zef' x -y -inul ../corpus.zef")
read -r gt gm < <(measure gzip bash -c "cd out && tar -xzf ../corpus.tar.gz")
read -r st sm < <(measure zstd bash -c "cd out && tar --use-compress-program=unzstd -xf ../corpus.tar.zst")

printf '%-14s %12s %10s %12s\n' "extractor" "archive" "seconds" "peak KiB"
printf '%-14s %12d %10s %12s\n' "zef x" "$(stat -c %s corpus.zef)" "$zt" "$zm"
printf '%-14s %12d %10s %12s\n' "tar + gzip" "$(stat -c %s corpus.tar.gz)" "$gt" "$gm"
printf '%-14s %12d %10s %12s\n' "tar + zstd" "$(stat -c %s corpus.tar.zst)" "$st" "$sm"
awk -v z="$zt" -v g="$gt" -v s="$st" 'BEGIN {
  printf "time ratio zef/gzip: %.2f   zef/zstd: %.2f   (below 1: zef is faster)\n", z / g, z / s }'
echo "packing with zefpack took $(cat pack.time) s"
