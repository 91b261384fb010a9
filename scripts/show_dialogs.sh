#!/usr/bin/env bash
# Shows the module's dialogs under Xvfb and takes a screenshot of each into build/dialogs/:
# the start dialog, the license, the password, replace and next-volume prompts and the log with
# an error line. Each package is made with zefpack; Silent=2 starts the extraction by itself,
# so no clicks are needed. (The rename prompt needs a click: the UI tests take that one.)
#   scripts/show_dialogs.sh [NATIVE_BUILD] [WIN32_BUILD]    display: $ZEF_DISPLAY (default :92)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-$root/build/native}
win32=${2:-$root/build/win32}
display=${ZEF_DISPLAY:-:92}
out=$root/build/dialogs
module=$win32/zefsfx.exe
zefpack=$native/zefpack
rm -rf "$out" && mkdir -p "$out/work"
export ZEF_WINEPREFIX=${ZEF_WINEPREFIX:-$root/build/wineprefix} DISPLAY=$display

if ! xdpyinfo -display "$display" >/dev/null 2>&1; then
  Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  sleep 1
fi

# show NAME PACKAGE [ARGS...]: runs the package in a fresh folder, takes the picture after 3 s;
# the run ends by itself after 8 s.
show() {
  local name=$1 package=$2; shift 2
  mkdir -p "$out/work/$name.dest"
  (cd "$out/work/$name.dest" && timeout 8 "$root/scripts/wine_run.sh" "$package" "$@" >/dev/null 2>&1 || true) &
  local run=$!
  sleep 3
  import -display "$display" -window root "$out/$name.png"
  wait "$run" || true
  echo "$out/$name.png"
}

demo=$root/examples
cd "$demo"
"$zefpack" a -q -sfx "$module" "$out/work/start.exe" demo
show start "$out/work/start.exe"

printf 'License=License agreement\n{\nThese files may be used for anything.\n\nPress Accept to go on.\n}\n' >"$out/work/license.txt"
"$zefpack" a -q -sfx "$module" -c "$out/work/license.txt" "$out/work/license.exe" demo
show license "$out/work/license.exe"

printf 'Silent=2\n' >"$out/work/auto.txt"
"$zefpack" a -q -sfx "$module" -c "$out/work/auto.txt" -p secret "$out/work/password.exe" demo
show password "$out/work/password.exe"

"$zefpack" a -q -sfx "$module" -c "$out/work/auto.txt" "$out/work/replace.exe" demo
mkdir -p "$out/work/replace.dest/demo" && echo old >"$out/work/replace.dest/demo/readme.txt"
show replace "$out/work/replace.exe"

mkdir -p "$out/work/volumes"
"$zefpack" a -q -m0 -v 20000 -sfx "$module" -c "$out/work/auto.txt" "$out/work/volumes/setup" demo
rm -f "$out/work/volumes/"*.part2.*
show nextvolume "$(ls "$out/work/volumes/"*.part1.*)"

# A stored archive with one byte of a file changed: a CRC error line and the summary.
"$zefpack" a -q -m0 -sfx "$module" -c "$out/work/auto.txt" "$out/work/damaged.exe" demo
python3 - "$out/work/damaged.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"1,414002,gamma")
data[at + 2] ^= 0x55
open(sys.argv[1], "wb").write(bytes(data))
PY
show errors "$out/work/damaged.exe"
