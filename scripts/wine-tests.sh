#!/usr/bin/env bash
# Real-host tests: the 32-bit and the 64-bit driver installed into a fresh Wine prefix, driven
# by our own Windows host through Wine's compression manager, the configuration dialog shown
# on a private X server and operated by messages. Pictures of the dialog pages are kept under
# build/wine-artifacts/. Decompression into every output kind is compared byte for byte with
# what the native build writes for the same streams, and compression of a real-photo clip (named
# by KZ9_REAL_CLIP; left out without it) byte for byte with the native build's streams. AVI
# files written by kz9 encode (and an OpenDML one above 1 GiB) are opened with AVIFile and
# decompressed to the encoder's reconstruction. Exits non-zero on any failure.
#
# Uses the DLLs and hosts of the win32 and win64 presets (build/win32, build/win64), or those
# of KZ9_WIN32_BUILD and KZ9_WIN64_BUILD, and the native driver tests of build/gcc (or
# KZ9_NATIVE_BUILD), built there if missing, for the reference outputs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
KZ9_ROOT=$(pwd)
source scripts/wine-prefix.sh

build32=${KZ9_WIN32_BUILD:-build/win32}
build64=${KZ9_WIN64_BUILD:-build/win64}
work=${KZ9_WINE_DIR:-build/wine}
artifacts=${KZ9_WINE_ARTIFACTS:-build/wine-artifacts}
mkdir -p "$work" "$artifacts"
work=$(cd "$work" && pwd)
artifacts=$(cd "$artifacts" && pwd)
prefix=$work/prefix

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

for f in "$build32/src/kz9vfw.dll" "$build64/src/kz9vfw.dll" \
         "$build32/tests/wine/kz9_host_test.exe" "$build64/tests/wine/kz9_host_test.exe"; do
    if [ ! -f "$f" ]; then
        echo "wine-tests: $f is missing; build the win32 and win64 presets first" >&2
        echo "0 passed, 1 failed"
        exit 1
    fi
done
dll32=$(cd "$build32/src" && pwd)/kz9vfw.dll
dll64=$(cd "$build64/src" && pwd)/kz9vfw.dll

# A private X server on a free display, stopped on every exit path.
xvfb_pid=""
cleanup() {
    (kz9_wine_env "$prefix"; timeout -k 5 30 wineserver -k 2>/dev/null || true)
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
display=""
for n in $(seq 91 160); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
done
if [ -z "$display" ]; then echo "wine-tests: no free X display" >&2; echo "0 passed, 1 failed"; exit 1; fi
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
if [ ! -e "/tmp/.X11-unix/X$display" ]; then echo "wine-tests: Xvfb did not start" >&2; echo "0 passed, 1 failed"; exit 1; fi
export DISPLAY=":$display"

if ! kz9_wine_prefix "$prefix"; then echo "0 passed, 1 failed"; exit 1; fi
# No window manager runs on the private server: let Wine draw the window frames itself, so
# that the pictures show the dialog with its caption.
kz9_wine "$prefix" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null || true

# ---- the .inf through the system's setup API ------------------------------------------------
# Wine's setup API runs the undecorated sections in a 32-bit process: that is the install of a
# 32-bit system, which lands in the 32-bit view of the prefix.
package=$work/package
kz9_wine_package "$package" "$dll32" "$dll64"
if kz9_wine_inf_section "$prefix" "$package/kz9vfw.inf" DefaultInstall 128 &&
   cmp -s "$dll32" "$prefix/drive_c/windows/syswow64/kz9vfw.dll" &&
   [ "$(kz9_wine_reg_value "$prefix" 32 "$KZ9_DRIVERS32" vidc.KZ90)" = kz9vfw.dll ] &&
   [ "$(kz9_wine_reg_value "$prefix" 32 "$KZ9_DRIVERS32" vidc.KZ91)" = kz9vfw.dll ] &&
   [ -f "$prefix/drive_c/windows/inf/kz9vfw.inf" ]; then
    pass "kz9vfw.inf installs the driver file and the Drivers32 entries"
else
    fail "kz9vfw.inf install"
fi
if kz9_wine_inf_section "$prefix" "$prefix/drive_c/windows/inf/kz9vfw.inf" DefaultUninstall 132 &&
   [ ! -e "$prefix/drive_c/windows/syswow64/kz9vfw.dll" ] &&
   [ -z "$(kz9_wine_reg_value "$prefix" 32 "$KZ9_DRIVERS32" vidc.KZ90)" ] &&
   [ -z "$(kz9_wine_reg_value "$prefix" 32 "$KZ9_DRIVERS32" vidc.KZ91)" ]; then
    pass "kz9vfw.inf uninstalls them again"
else
    fail "kz9vfw.inf uninstall"
fi

# ---- the 32-bit and the 64-bit driver side by side -------------------------------------------
if kz9_wine_install "$prefix" "$dll32" "$dll64"; then
    pass "driver installed for 32-bit and 64-bit hosts"
else
    fail "driver install"
fi

# Runs one host command for one architecture; the host prints its own checks.
host() {
    local bits=$1; shift
    local build=$build32
    [ "$bits" = 64 ] && build=$build64
    local exe
    exe=$(cd "$build/tests/wine" && pwd)/kz9_host_test.exe
    local log="$work/host$bits-$1.log"
    kz9_wine "$prefix" "$exe" "$@" >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log" | grep -E "^(FAILED|[0-9]+ passed)" | sed "s/^/    [$bits-bit $1] /"
    if [ $rc -eq 0 ]; then pass "$bits-bit host: $1"; else fail "$bits-bit host: $1 (exit $rc, log $log)"; fi
}

for bits in 32 64; do host "$bits" api; done

# ---- registry values set from outside, read at open -----------------------------------------
le32() {
    local v=$(( $1 & 0xFFFFFFFF ))
    printf '%02x%02x%02x%02x' $((v & 255)) $(((v >> 8) & 255)) $(((v >> 16) & 255)) $(((v >> 24) & 255))
}
text512() {
    local s=$1 hex="" i
    for ((i = 0; i < ${#s}; i++)); do hex+=$(printf '%02x' "'${s:i:1}"); done
    while [ ${#hex} -lt 1024 ]; do hex+="00"; done
    printf '%s' "$hex"
}
# The default record with data rate 777, mode 2 and a root directory that must be overridden.
words=(0 777 0 120 0 56 0 -999 1 90 8 120 0 0 1 1 1 1 0 0 0 4 5 20 35 45 30 4 0 0 0 -999 4 90 100 6 -999 70 400 40 -999 2 0)
record=""
for w in "${words[@]}"; do record+=$(le32 "$w"); done
record+=$(text512 "firstpass.fpf")$(text512 "")$(text512 'C:\stale')$(le32 0)
key='HKLM\SOFTWARE\Tessaly Technologies\VFW Encoder/Decoder Settings\KZ91'
set_registry() {
    local view
    for view in 32 64; do
        kz9_wine "$prefix" reg add "$key" /v strRootDirectory /t REG_SZ /d 'C:\kz9presets' /f "/reg:$view" >/dev/null &&
        kz9_wine "$prefix" reg add "$key" /v bSettings /t REG_BINARY /d "$record" /f "/reg:$view" >/dev/null ||
            return 1
    done
}
if [ ${#record} -eq 3424 ] && set_registry; then pass "registry values set with wine reg"; else fail "setting registry values"; fi
for bits in 32 64; do host "$bits" registry; done

# ---- the configuration dialog ----------------------------------------------------------------
for bits in 32 64; do
    shots="$artifacts/$bits-bit"
    rm -rf "$shots"
    mkdir -p "$shots"
    host "$bits" dialog "Z:${shots//\//\\}"
    stored=$(kz9_wine_reg_value "$prefix" "$bits" "$key" bSettings)
    if [ ${#stored} -eq 3424 ] && [ "${stored:328:8}" = "04000000" ]; then
        pass "$bits-bit: bSettings after OK holds the dialog's mode"
    else
        fail "$bits-bit: bSettings after OK (${#stored} hex digits)"
    fi
    for bmp in "$shots"/*.bmp; do
        [ -f "$bmp" ] || continue
        convert "$bmp" "${bmp%.bmp}.png" 2>/dev/null && rm -f "$bmp"
    done
    count=$(find "$shots" -name '*.png' | wc -l)
    if [ "$count" -ge 4 ]; then pass "$bits-bit: $count dialog pictures in $shots"; else fail "$bits-bit: dialog pictures ($count)"; fi
done

# ---- decompression byte for byte equal to the native build ------------------------------------
# The native driver tests write the streams, the cases and per case the host buffers after every
# frame; the Windows host decompresses the same streams through the compression manager into
# buffers laid out the same way and compares. At the processor's own tier; with the plain
# members forced on both sides (KZ9_PROCESSOR_CLASS=0), whose converters differ, so that both
# sides must agree on the class; and with the Windows side alone on the plain instructions
# (KZ9_SIMD=plain, the class and so the members unchanged) against the native build's fastest,
# which must give the same bytes. The native tests compare the tiers within one process
# already; this compares the Windows builds, which the driver runs at one tier per process.
native=${KZ9_NATIVE_BUILD:-build/gcc}
native_tests=$KZ9_ROOT/$native/tests/kz9_driver_tests
[ "${native#/}" != "$native" ] && native_tests=$native/tests/kz9_driver_tests
if [ ! -x "$native_tests" ] && [ -f "$native/CMakeCache.txt" ]; then
    echo "wine-tests: building $native_tests"
    timeout -k 10 900 cmake --build "$native" --target kz9_driver_tests kz9vfw >"$work/native-build.log" 2>&1 ||
        echo "wine-tests: building the native tests failed (log $work/native-build.log)" >&2
fi
# The decoder settings the references were made with, under both FourCCs' keys in both views.
set_decoder_settings() {
    local list=$1 name text view fourcc
    while read -r name text; do
        [ -n "$name" ] || continue
        for fourcc in KZ90 KZ91; do
            for view in 32 64; do
                kz9_wine "$prefix" reg add "${key%KZ91}$fourcc" /v "$name" /t REG_SZ /d "$text" /f "/reg:$view" >/dev/null ||
                    return 1
            done
        done
    done <"$list"
}
# Writes the references of one tier (processor class override or empty) into a fresh folder.
native_references() {
    local tier=$1 class=$2 reference=$3
    rm -rf "$reference"
    mkdir -p "$reference" "$work/native-tmp"
    if [ ! -x "$native_tests" ]; then
        fail "native references ($tier): $native_tests is missing; build the gcc preset first"
        return 1
    fi
    if (
        unset KZ9_PROCESSOR_CLASS KZ9_SIMD
        [ -n "$class" ] && export KZ9_PROCESSOR_CLASS=$class
        export KZ9_WINE_REFERENCE_DIR=$reference KZ9_TEST_TMP=$work/native-tmp
        # Diagnostic files of the decoder land in the current folder, not in the tree.
        cd "$work/native-tmp" || exit 1
        timeout -k 10 600 "$native_tests" --gtest_filter='WineReferenceTest.*'
    ) >"$work/native-reference-$tier.log" 2>&1 && [ -f "$reference/cases.txt" ] && [ -f "$reference/registry.txt" ]; then
        pass "native references written ($tier, $(($(wc -l <"$reference/cases.txt") - 1)) cases)"
    else
        fail "native references ($tier; log $work/native-reference-$tier.log)"
        return 1
    fi
    set_decoder_settings "$reference/registry.txt" || { fail "setting the decoder settings with wine reg"; return 1; }
}
# Runs the Windows host on one reference folder with the given processor class and routine level.
decompress_host() {
    local bits=$1 tier=$2 reference=$3 class=$4 simd=$5
    local build=$build32
    [ "$bits" = 64 ] && build=$build64
    if [ ! -f "$build/tests/wine/kz9_decompress_test.exe" ]; then
        fail "$bits-bit decompress host ($tier): $build/tests/wine/kz9_decompress_test.exe is missing"
        return
    fi
    local exe log="$work/decompress$bits-$tier.log"
    exe=$(cd "$build/tests/wine" && pwd)/kz9_decompress_test.exe
    (
        unset KZ9_PROCESSOR_CLASS KZ9_SIMD
        [ -n "$class" ] && export KZ9_PROCESSOR_CLASS=$class
        [ -n "$simd" ] && export KZ9_SIMD=$simd
        cd "$work" || exit 1
        kz9_wine "$prefix" "$exe" "Z:${reference//\//\\}"
    ) >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log" | grep -E "^(FAILED|[0-9]+ passed|[0-9]+ cases)" | head -40 | sed "s/^/    [$bits-bit decompress $tier] /"
    if [ $rc -eq 0 ]; then
        pass "$bits-bit host: decompression into every output kind equals the native build ($tier)"
    else
        fail "$bits-bit host: decompression differs from the native build ($tier; exit $rc, log $log)"
    fi
}
if native_references detected "" "$work/reference-detected"; then
    for bits in 32 64; do decompress_host "$bits" detected "$work/reference-detected" "" ""; done
    for bits in 32 64; do decompress_host "$bits" plain-routines "$work/reference-detected" "" plain; done
fi
if native_references plain-class 0 "$work/reference-plain-class"; then
    for bits in 32 64; do decompress_host "$bits" plain-class "$work/reference-plain-class" 0 ""; done
fi

# ---- compression through the compression manager, byte for byte equal to the native build -----
# The native driver tests compress the real-photo clip in every case (mode, profile, input
# layout, key requests, drops, resampling) through DriverProc and write the case list, the state
# blobs and their streams; the Windows host compresses the same pictures with the same blobs
# through ICCompress and the sequence calls, round-trips each stream through an AVI file and
# decompresses it. Here its streams, key flags and reconstructions are compared with the native
# build's, case by case (streams shaped by the realtime clock are the host's own check only).
clip=${KZ9_REAL_CLIP:-}
# Runs the Windows host for one architecture at the detected routines, or (simd "plain") with
# the plain routines alone against the same native references.
compress_host() {
    local bits=$1 reference=$2 simd=$3
    local build=$build32 tier=detected
    [ "$bits" = 64 ] && build=$build64
    [ -n "$simd" ] && tier=$simd-routines
    local out="$work/compress/wine$bits-$tier" log="$work/compress/wine$bits-$tier.log" exe
    if [ ! -f "$build/tests/wine/kz9_compress_test.exe" ]; then
        fail "$bits-bit compress host: $build/tests/wine/kz9_compress_test.exe is missing"
        return
    fi
    exe=$(cd "$build/tests/wine" && pwd)/kz9_compress_test.exe
    rm -rf "$out"
    mkdir -p "$out"
    local started=$SECONDS
    (
        unset KZ9_PROCESSOR_CLASS KZ9_SIMD
        [ -n "$simd" ] && export KZ9_SIMD=$simd
        KZ9_WINE_TIMEOUT=300 kz9_wine "$prefix" "$exe" "Z:${clip//\//\\}" "Z:${reference//\//\\}" "Z:${out//\//\\}"
    ) >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log" | grep -E "^(FAILED|[0-9]+ passed|[0-9]+ cases)" | head -40 | sed "s/^/    [$bits-bit compress $tier] /"
    if [ $rc -eq 0 ]; then
        pass "$bits-bit host: compression through the compression manager and AVIFile ($tier, $((SECONDS - started)) s)"
    else
        fail "$bits-bit host: compression through the compression manager ($tier; exit $rc, log $log)"
    fi
    local name compared differing=0
    while read -r name _ _ _ _ _ _ _ _ _ _ _ _ _ compared _; do
        [ "$compared" = compared ] || continue
        if cmp -s "$reference/$name.kz9" "$out/$name.kz9" && cmp -s "$reference/$name.frames" "$out/$name.frames"; then
            continue
        fi
        differing=$((differing + 1))
        echo "    [$bits-bit compress $tier] $name differs from the native build; the first frame that differs (index bytes flags frame-digest picture-digest):"
        awk 'NR == FNR { native[FNR] = $0; next }
             native[FNR] != $0 { print "native:  " native[FNR]; print "windows: " $0; shown = 1; exit }
             END { if (!shown) print "windows: fewer frames" }' \
            "$reference/$name.frames" "$out/$name.frames" 2>&1 | sed 's/^/        /'
    done < <(tail -n +2 "$reference/cases.txt")
    # The native test fails by itself when the first pass wrote no files. They are text files,
    # with the line ends of each system.
    for f in twopass.fpf twopass.fpf.sst; do
        if [ -f "$reference/$f" ] && ! { [ -f "$out/$f" ] && tr -d '\r' <"$out/$f" | cmp -s "$reference/$f" -; }; then
            differing=$((differing + 1))
            echo "    [$bits-bit compress $tier] the first-pass file $f differs from the native build's"
        fi
    done
    if [ $differing -eq 0 ]; then
        pass "$bits-bit host: every compressed stream equals the native build's ($tier)"
    else
        fail "$bits-bit host: $differing compressed outputs differ from the native build's ($tier)"
    fi
}
if [ -z "$clip" ] || [ ! -f "$clip" ]; then
    echo "wine-tests: KZ9_REAL_CLIP names no clip (scripts/test.sh renders one); compression is left out"
else
    clip=$(cd "$(dirname "$clip")" && pwd)/$(basename "$clip")
    reference=$work/compress/reference
    rm -rf "$work/compress"
    mkdir -p "$reference" "$work/compress/native-tmp"
    started=$SECONDS
    if [ -x "$native_tests" ] && (
        unset KZ9_PROCESSOR_CLASS KZ9_SIMD
        export KZ9_REAL_CLIP=$clip KZ9_WINE_COMPRESS_DIR=$reference KZ9_TEST_TMP=$work/compress/native-tmp
        cd "$work/compress/native-tmp" || exit 1
        timeout -k 10 900 "$native_tests" --gtest_filter='WineCompressReferenceTest.*'
    ) >"$work/compress/native.log" 2>&1 && [ -f "$reference/cases.txt" ]; then
        pass "native compress references written ($(($(wc -l <"$reference/cases.txt") - 1)) cases, $((SECONDS - started)) s)"
    else
        fail "native compress references (log $work/compress/native.log)"
    fi
    # A native failure leaves the case list out only when it stopped the run: what was written
    # still shows how the Windows builds behave.
    if [ -f "$reference/cases.txt" ]; then
        if set_decoder_settings "$reference/registry.txt"; then
            for bits in 32 64; do compress_host "$bits" "$reference" ""; done
            for bits in 32 64; do compress_host "$bits" "$reference" plain; done
        else
            fail "setting the decoder settings for the compress cases with wine reg"
        fi
    fi
    echo "wine-tests: compression took $((SECONDS - started)) s"
fi

# ---- files written by kz9 encode, opened with AVIFile --------------------------------------------
# The native kz9 encode writes short AVI files (Advanced and Simple Profile, one with dropped
# frames and resampling) with its reconstruction; the Windows host opens each with AVIFile as a
# player does, decompresses every frame through the compression manager and compares the
# pictures with the reconstruction. Then an OpenDML file above 1 GiB, made cheaply by the native
# tests (one key frame, then large repeat frames), left for this step and removed after it.
# Wine's AVIFile reads such a file's first RIFF chunk only, the frames its "idx1" lists (and
# stops the program in an assertion when asked for a frame beyond them): those frames, as many
# as the main header counts, are read and compared.
kz9_tool=$KZ9_ROOT/$native/tools/kz9
[ "${native#/}" != "$native" ] && kz9_tool=$native/tools/kz9
tools_tests=$(dirname "$native_tests")/kz9_tools_tests
if { [ ! -x "$kz9_tool" ] || [ ! -x "$tools_tests" ]; } && [ -f "$native/CMakeCache.txt" ]; then
    echo "wine-tests: building $kz9_tool and $tools_tests"
    timeout -k 10 900 cmake --build "$native" --target kz9 kz9_tools_tests >"$work/native-tool-build.log" 2>&1 ||
        echo "wine-tests: building the native tool failed (log $work/native-tool-build.log)" >&2
fi
avifile=$work/avifile
rm -rf "$avifile"
mkdir -p "$avifile"
# Files the host reads, as "name kz9-encode-options"; the source is the real-photo clip when
# one is named, else the committed sample decoded.
avifile_cases=(
    "kz91 --limit 30"
    "kz90 --limit 30 --fourcc KZ90 --mode realtime"
    "dropped --limit 40 --temporal-resampling --spatial-resampling --bitrate 30"
)
avifile_encoded() {
    local source=$avifile/source.y4m entry name
    if [ -n "$clip" ] && [ -f "$clip" ]; then
        source=$clip
    elif ! "$kz9_tool" decode "$KZ9_ROOT/tests/tools/samples/kz91-cif.avi" -o "$source" -q; then
        return 1
    fi
    for entry in "${avifile_cases[@]}"; do
        name=${entry%% *}
        # shellcheck disable=SC2086
        "$kz9_tool" encode "$source" -o "$avifile/$name.avi" --recon "$avifile/$name.y4m" -q ${entry#* } ||
            return 1
    done
}
avifile_host() {
    local bits=$1 name=$2 limit=${3:-} what=${4:-"$2.avi of kz9 encode"}
    local build=$build32 log="$avifile/wine$bits-$name.log" exe
    [ "$bits" = 64 ] && build=$build64
    exe=$(cd "$build/tests/wine" && pwd)/kz9_compress_test.exe
    (cd "$avifile" && kz9_wine "$prefix" "$exe" --avi "$name.avi" "$name.y4m" $limit) >"$log" 2>&1
    local rc=$?
    tr -d '\r' <"$log" | grep -E "^FAILED" | head -20 | sed "s/^/    [$bits-bit avifile $name] /"
    local line
    line=$(tr -d '\r' <"$log" | grep -E "read through AVIFile" | sed "s/^$name.avi: //")
    if [ $rc -eq 0 ]; then
        pass "$bits-bit host: $what: $line"
    else
        fail "$bits-bit host: $what through AVIFile (exit $rc, log $log)"
    fi
}
if [ ! -x "$kz9_tool" ]; then
    fail "AVIFile: $kz9_tool is missing; build the gcc preset first"
elif ! avifile_encoded; then
    fail "AVIFile: kz9 encode did not write the files"
elif ! kz9_wine_exact_decoder "$prefix"; then
    fail "AVIFile: setting the decoder settings with wine reg"
else
    for bits in 32 64; do
        for entry in "${avifile_cases[@]}"; do avifile_host "$bits" "${entry%% *}"; done
    done
    started=$SECONDS
    if (
        export KZ9_KEEP_BIG_AVI=$avifile KZ9_TEST_TMP=$avifile/tmp
        cd "$avifile" && timeout -k 10 300 "$tools_tests" --gtest_filter='EncodeCommandTest.FileAboveOneGibibyteReadsBackCompletely'
    ) >"$avifile/big-native.log" 2>&1 && [ -f "$avifile/big.avi" ]; then
        first=$(od -An -tu4 -j48 -N4 "$avifile/big.avi" | tr -d ' ')
        for bits in 32 64; do
            avifile_host "$bits" big "$first" "the OpenDML file, its first RIFF chunk"
        done
        echo "wine-tests: the OpenDML file took $((SECONDS - started)) s"
    else
        fail "AVIFile: the OpenDML file of the native tests (log $avifile/big-native.log)"
    fi
    rm -f "$avifile/big.avi"
fi

echo "wine-tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
