#!/usr/bin/env bash
# The main job on a fresh machine: set up, build everything (native, 32-bit and 64-bit
# Windows), install the driver into a fresh Wine prefix the way kz9vfw.inf does, and print
# what the compression manager reports for "KZ90" and "KZ91" to a 32-bit and a 64-bit host.
set -euo pipefail
cd "$(dirname "$0")/.."
KZ9_ROOT=$(pwd)

bash scripts/setup.sh
jobs=$(nproc)
for preset in gcc win32 win64; do
    echo "== $preset: build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

source scripts/wine-prefix.sh
prefix=$KZ9_ROOT/build/wine-run/prefix
trap '(kz9_wine_env "$prefix"; timeout -k 5 30 wineserver -k 2>/dev/null || true)' EXIT
kz9_wine_prefix "$prefix"
kz9_wine_install "$prefix" build/win32/src/kz9vfw.dll build/win64/src/kz9vfw.dll

status=0
for bits in 32 64; do
    preset=win32
    [ "$bits" = 64 ] && preset=win64
    echo
    echo "== $bits-bit host"
    kz9_wine "$prefix" "$(cd "build/$preset/tests/wine" && pwd)/kz9_report.exe" | tr -d '\r' || status=1
done
exit $status
