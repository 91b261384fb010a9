#!/usr/bin/env bash
# Installs every package the build and the tests need. Idempotent and quiet; run as root.
set -euo pipefail

pkgs=(build-essential cmake ninja-build g++ clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libssl-dev libzstd-dev libdeflate-dev
      zstd xz-utils gzip brotli time python3 python3-cryptography liblzma-dev
      python3-ppmd libpython3.11
      g++-mingw-w64-i686 libz-mingw-w64-dev mingw-w64-tools binutils-mingw-w64-i686 g++-multilib valgrind
      wine wine32 xvfb x11-utils imagemagick chromium nsis)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p:i386" 2>/dev/null | grep -q 'install ok installed' && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
inst=()
for p in "${missing[@]}"; do
  case "$p" in wine32) inst+=("wine32:i386");; *) inst+=("$p");; esac
done
apt-get install -y -qq --no-install-recommends "${inst[@]}" >/dev/null
