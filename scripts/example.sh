#!/usr/bin/env bash
# The main job on the built-in example: pack examples/demo into an archive, then list it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$here/build/native}" && pwd)
out=$here/build/example
rm -rf "$out"
mkdir -p "$out"
echo "== packing examples/demo into build/example/demo.zef"
(cd "$here/examples" && "$bin/zefpack" a -c "$here/examples/demo/readme.txt" "$out/demo.zef" demo)
echo "== zef l build/example/demo.zef"
"$bin/zef" l "$out/demo.zef"
