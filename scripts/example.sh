#!/usr/bin/env bash
# The main job on the built-in example: pack examples/demo into an archive, list it, extract
# it with zef x and compare the result with the original folder. With the Windows build
# (second argument) also: pack examples/demo with the script examples/demo-setup.txt into a
# self-extracting package, run it silently under Wine (on an Xvfb display of its own) in a
# fresh folder and compare again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
win=${2:-}
out=$here/build/example
rm -rf "$out"
mkdir -p "$out"
echo "== zefpack a: examples/demo into build/example/demo.zef"
(cd "$here/examples" && "$bin/zefpack" a -c "$here/examples/demo/readme.txt" "$out/demo.zef" demo)
echo "== zef l build/example/demo.zef"
"$bin/zef" l "$out/demo.zef"
echo "== zef x build/example/demo.zef build/example/extracted"
"$bin/zef" x "$out/demo.zef" "$out/extracted"
if diff -r "$here/examples/demo" "$out/extracted/demo" >/dev/null; then
  echo "== the extracted folder equals examples/demo"
else
  echo "== the extracted folder differs from examples/demo" >&2
  exit 1
fi

[ -n "$win" ] || exit 0
win=$(cd "$win" && pwd)
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
echo "== zefpack a -sfx -c examples/demo-setup.txt: examples/demo into build/example/demo-setup.exe"
(cd "$here/examples" && "$bin/zefpack" a -q -sfx="$win/zefsfx.exe" -c "$here/examples/demo-setup.txt" \
  "$out/demo-setup.exe" demo)
"$bin/zef" l "$out/demo-setup.exe" | tail -n 1

display=""
for n in $(seq 140 239); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] || { display=:$n; break; }
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
prefix="$win/ui-wineprefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null; kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done

echo "== build/example/demo-setup.exe -s, under Wine in build/example/installed"
mkdir -p "$out/installed"
set +e
(cd "$out/installed" && DISPLAY=$display ZEF_WINEPREFIX="$prefix" timeout 300 \
  "$here/scripts/wine_run.sh" "$(winpath "$out/demo-setup.exe")" -s)
code=$?
set -e
if [ $code -ne 0 ]; then
  echo "== the package ended with exit code $code" >&2
  exit 1
fi
if diff -r "$here/examples/demo" "$out/installed/demo" >/dev/null; then
  echo "== exit code 0; the installed folder equals examples/demo"
else
  echo "== the installed folder differs from examples/demo" >&2
  exit 1
fi
