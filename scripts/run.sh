#!/usr/bin/env bash
# The main job on a fresh machine: set up, build everything (native, 32-bit and 64-bit
# Windows), install the kz9 tool and the library under PREFIX (build/install, or $KZ9_PREFIX),
# then show the codec at work on real video: a short clip rendered from photographs that a
# Debian package ships, encoded with `kz9 encode` in two ways, described, decoded back with a
# few PNG frames, with data rate, PSNR/SSIM and speed; and the Windows driver installed into a
# fresh Wine prefix the way kz9vfw.inf installs it, as the system's compression manager
# reports it to a 32-bit and a 64-bit host, each of which then compresses the same clip through
# the compression manager, writes and reads it back with AVIFile and decompresses it (one line
# each). Only what the job runs is built (the tests are scripts/test.sh's). Everything it
# writes is under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
KZ9_ROOT=$(pwd)
prefix_dir=${KZ9_PREFIX:-$KZ9_ROOT/build/install}
out=$KZ9_ROOT/build/run
jobs=${KZ9_JOBS:-$(nproc)}

bash scripts/setup.sh
for preset in gcc win32 win64; do
    echo "== $preset: build"
    cmake --preset "$preset" >/dev/null
    if [ "$preset" = gcc ]; then
        cmake --build --preset "$preset" -j "$jobs" --target kz9 kz9lib kz9vfw
    else
        cmake --build --preset "$preset" -j "$jobs" --target kz9vfw kz9_report kz9_compress_test
    fi
done
echo "== install into $prefix_dir"
cmake --install build/gcc --prefix "$prefix_dir" >/dev/null
kz9=$prefix_dir/bin/kz9
"$kz9" --version

# The clip: the workplace's renderer (beside the repository) draws camera motion and a cut over
# packaged photographs, bit-reproducibly.
rm -rf "$out"
mkdir -p "$out/png"
bench=""
for b in "${KZ9_BENCH_DIR:-}" ../shared/bench ../../shared/bench; do
    if [ -n "$b" ] && [ -f "$b/make_content.py" ]; then bench=$b; break; fi
done
if [ -z "$bench" ]; then
    echo "run: the clip renderer (../shared/bench/make_content.py) is not here; set KZ9_BENCH_DIR" >&2
    exit 1
fi
echo
echo "== the clip: 352x288, 150 frames of camera motion over photographs"
python3 "$bench/make_content.py" --out build/clips --only cif --jobs "$jobs" >/dev/null
clip=$KZ9_ROOT/build/clips/cif.y4m

echo
echo "== kz9 encode: one pass, realtime mode, 400 kbit/s for streaming"
"$kz9" encode "$clip" -o "$out/realtime.avi" --mode realtime --bitrate 400 --cbr --psnr --ssim
echo
echo "== kz9 encode: two passes, 400 kbit/s for local playback"
"$kz9" encode "$clip" -o "$out/two-pass.avi" --passes 2 --bitrate 400 --vbr --psnr --ssim
echo
echo "== kz9 info"
"$kz9" info "$out/two-pass.avi"
echo
echo "== kz9 decode: back to Y4M, and frames 0, 50, 100 and 149 as PNG images"
"$kz9" decode "$out/two-pass.avi" -o "$out/two-pass.y4m" --png 0,50,100,149 \
    --png-prefix "$out/png/two-pass"

source scripts/wine-prefix.sh
wine_prefix=$KZ9_ROOT/build/wine-run/prefix
trap '(kz9_wine_env "$wine_prefix"; timeout -k 5 30 wineserver -k 2>/dev/null || true)' EXIT
echo
echo "== the Windows driver in a fresh Wine prefix"
kz9_wine_prefix "$wine_prefix"
kz9_wine_install "$wine_prefix" build/win32/src/kz9vfw.dll build/win64/src/kz9vfw.dll

# The decoder settings a host that wants the exact pictures chooses: no post-processing.
kz9_wine_exact_decoder "$wine_prefix"

status=0
for bits in 32 64; do
    preset=win32
    [ "$bits" = 64 ] && preset=win64
    hosts=$(cd "build/$preset/tests/wine" && pwd)
    echo
    echo "== $bits-bit host"
    kz9_wine "$wine_prefix" "$hosts/kz9_report.exe" | tr -d '\r' || status=1
    # The clip through ICCompress with the driver's default settings, into an AVI file by
    # AVIFile, read back and decompressed by a second instance.
    log=$out/wine$bits.log
    if kz9_wine "$wine_prefix" "$hosts/kz9_compress_test.exe" --clip "Z:${clip//\//\\}" \
        "Z:${out//\//\\}\\wine$bits.avi" KZ91 >"$log" 2>&1; then
        tr -d '\r' <"$log" | grep "^$bits-bit host"
    else
        echo "$bits-bit host: compressing the clip failed (log $log):"
        tr -d '\r' <"$log" | grep "^FAILED" | head -5
        status=1
    fi
done
if [ -f "$out/wine32.avi" ] && cmp -s "$out/wine32.avi" "$out/wine64.avi"; then
    echo "the 32-bit and the 64-bit host wrote the same file"
fi

echo
echo "== outputs"
echo "  tool and library:   $prefix_dir/bin/kz9, $prefix_dir/lib (add $prefix_dir/bin to PATH)"
echo "  clip:               $clip"
echo "  streams:            $out/realtime.avi, $out/two-pass.avi"
echo "  through Wine:       $out/wine32.avi, $out/wine64.avi (logs $out/wine32.log, $out/wine64.log)"
echo "  decoded:            $out/two-pass.y4m"
echo "  PNG frames:         $out/png/"
echo "  Wine prefix:        $wine_prefix"
exit $status
