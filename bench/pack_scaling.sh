#!/usr/bin/env bash
# Packing speed on one core against N cores, taking turns: for each set of switches the
# -mt 1 and -mt N runs alternate RUNS times; prints the median seconds of each, their ratio
# (the speed-up), the peak resident memory of both and whether the archives are equal.
# Usage: bench/pack_scaling.sh BUILD_DIR CORPUS_DIR [N] [RUNS] [SWITCHES...]
#   SWITCHES default to "-m1 -s-" "-m3 -s-" "-m5 -s-" "-m3" "-m5 -s"; each is one argument.
set -euo pipefail
bin=$(cd "$1" && pwd)
corpus=$2
n=${3:-4}
runs=${4:-3}
shift $(($# < 4 ? $# : 4))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=("-m1 -s-" "-m3 -s-" "-m5 -s-" "-m3" "-m5 -s")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-14s %8s %8s %7s %10s %10s %s\n' switches "mt 1 s" "mt $n s" ratio "mt 1 KiB" "mt $n KiB" same
for sw in "${sets[@]}"; do
  : >"$work/t1"
  : >"$work/tn"
  for ((r = 0; r < runs; r++)); do
    for mt in 1 "$n"; do
      rm -f "$work/$mt.zef"
      # shellcheck disable=SC2086
      /usr/bin/time -f "%e %M" -o "$work/time" "$bin/zefpack" a -inul $sw -mt "$mt" "$work/$mt.zef" "$corpus/"
      read -r s kib <"$work/time"
      [ "$mt" = 1 ] && echo "$s $kib" >>"$work/t1" || echo "$s $kib" >>"$work/tn"
    done
  done
  t1=$(cut -d' ' -f1 "$work/t1" | median)
  tn=$(cut -d' ' -f1 "$work/tn" | median)
  m1=$(cut -d' ' -f2 "$work/t1" | median)
  mn=$(cut -d' ' -f2 "$work/tn" | median)
  same=no
  cmp -s "$work/1.zef" "$work/$n.zef" && same=yes
  awk -v sw="$sw" -v a="$t1" -v b="$tn" -v m1="$m1" -v mn="$mn" -v same="$same" \
    'BEGIN { printf "%-14s %8.2f %8.2f %7.2f %10d %10d %s\n", sw, a, b, a / b, m1, mn, same }'
done
