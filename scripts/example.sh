#!/usr/bin/env bash
# The main job on the built-in example: pack examples/demo into an archive, list it, extract
# it with zef x and compare the result with the original folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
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
