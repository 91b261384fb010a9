#!/usr/bin/env bash
# Many small files: `zef x` against `tar -xzf` on the same 10,000 files of 0 to 4 KB, taking
# turns; prints the best times, the median ratio and the system calls per file of each
# (strace -c -f, when strace is there). `zef x` runs twice a turn: without output (-inul) and
# with its line per file (to /dev/null, as the other output).
# Usage: bench/small_files_bench.sh [BUILD_DIR] [TURNS] [FILES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
turns=${2:-7}
files=${3:-10000}
work=$here/build/bench-small
mkdir -p "$work"
cd "$work"
if [ ! -f "src.$files" ]; then
  rm -rf src src.*
  python3 - "$files" <<'PY'
import os, random, sys
random.seed(3)
words = b"alpha beta gamma delta window table block symbol match code file data\n".split(b" ")
for i in range(int(sys.argv[1])):
    d = "src/d%02d" % (i % 50)
    os.makedirs(d, exist_ok=True)
    n = random.randint(0, 4096)
    b = b""
    while len(b) < n:
        b += random.choice(words) + b" " + str(random.randint(0, 99999)).encode() + b" "
    open("%s/f%05d.txt" % (d, i), "wb").write(b[:n])
PY
  touch "src.$files"
fi
rm -f small.zef small.tar.gz
"$bin/zefpack" a -q small.zef src
tar czf small.tar.gz src

seconds() {
  local s e
  rm -rf out && mkdir out
  s=$(date +%s.%N)
  (cd out && "$@") >/dev/null 2>&1
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}
zt=() lt=() tt=() ratios=() lineRatios=()
for ((i = 0; i < turns; i++)); do
  # Each of the three goes first in turn.
  case $((i % 3)) in
    0) a=$(seconds "$bin/zef" x -y -inul ../small.zef); l=$(seconds "$bin/zef" x -y ../small.zef)
       b=$(seconds tar -xzf ../small.tar.gz) ;;
    1) b=$(seconds tar -xzf ../small.tar.gz); a=$(seconds "$bin/zef" x -y -inul ../small.zef)
       l=$(seconds "$bin/zef" x -y ../small.zef) ;;
    2) l=$(seconds "$bin/zef" x -y ../small.zef); b=$(seconds tar -xzf ../small.tar.gz)
       a=$(seconds "$bin/zef" x -y -inul ../small.zef) ;;
  esac
  zt+=("$a") lt+=("$l") tt+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  lineRatios+=("$(awk -v a="$l" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
done
diff -r src out/src >/dev/null || { echo "the extracted tree differs" >&2; exit 1; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calls() {  # command...: system calls per file
  if ! command -v strace >/dev/null; then echo "-"; return; fi
  rm -rf out && mkdir out
  (cd out && strace -f -c -o ../strace.txt "$@") >/dev/null 2>&1
  awk -v n="$files" '$NF == "total" { printf "%.1f", $4 / n }' strace.txt
}
printf '%-12s %10s %10s %16s\n' "extractor" "archive" "best s" "system calls/file"
printf '%-12s %10d %10s %16s\n' "zef x -inul" "$(stat -c %s small.zef)" "$(best "${zt[@]}")" "$(calls "$bin/zef" x -y -inul ../small.zef)"
printf '%-12s %10d %10s %16s\n' "zef x -y" "$(stat -c %s small.zef)" "$(best "${lt[@]}")" "$(calls "$bin/zef" x -y ../small.zef)"
printf '%-12s %10d %10s %16s\n' "tar -xzf" "$(stat -c %s small.tar.gz)" "$(best "${tt[@]}")" "$(calls tar -xzf ../small.tar.gz)"
echo "speed ratio zef x -inul / tar, median of $turns turns: $(median "${ratios[@]}") (above 1: zef is faster)"
echo "speed ratio zef x -y (a line per file) / tar, median of $turns turns: $(median "${lineRatios[@]}")"
