#!/usr/bin/env bash
# Shared helpers for the Wine-based jobs; source this file.
#   kz9_wine_prefix DIR            a fresh 64-bit prefix (it runs 32-bit programs too)
#   kz9_wine_install DIR DLL32 DLL64
#                                  installs the driver with packaging/kz9vfw.inf, exactly as a
#                                  right-click install does, and checks what it installed
#   kz9_wine DIR PROGRAM ARGS...   runs a Windows program in the prefix, bounded in time
# Every step has a time limit, so that a stuck Wine never hangs a job.

KZ9_ROOT=${KZ9_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
KZ9_WINE_TIMEOUT=${KZ9_WINE_TIMEOUT:-180}
KZ9_DRIVERS32='HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32'

kz9_wine_env() {
    export WINEPREFIX="$1" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
}

kz9_wine() {
    local prefix=$1; shift
    (kz9_wine_env "$prefix"; timeout -k 10 "$KZ9_WINE_TIMEOUT" wine "$@")
}

kz9_wine_prefix() {
    local prefix=$1
    case "$prefix" in
        */build/*) ;;
        *) echo "wine-prefix: refusing to use $prefix (prefixes live under build/)" >&2; return 1 ;;
    esac
    (kz9_wine_env "$prefix"; timeout -k 10 120 wineserver -k 2>/dev/null || true)
    rm -rf "$prefix"
    mkdir -p "$(dirname "$prefix")"
    echo "wine-prefix: creating $prefix (the first boot can take a minute)"
    (
        kz9_wine_env "$prefix"
        timeout -k 10 400 wineboot -i >/dev/null 2>&1 || { echo "wine-prefix: wineboot failed" >&2; exit 1; }
        timeout -k 10 200 wineserver -w || { echo "wine-prefix: wineserver did not settle" >&2; exit 1; }
    )
}

# Reads one value with reg.exe of the given view (32 or 64); prints the data or nothing.
kz9_wine_reg_value() {
    local prefix=$1 view=$2 key=$3 name=$4
    kz9_wine "$prefix" reg query "$key" /v "$name" "/reg:$view" 2>/dev/null |
        tr -d '\r' | awk -v n="$name" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

# Stages the package folder that the .inf expects: kz9vfw.inf, kz9vfw32.dll, kz9vfw64.dll.
kz9_wine_package() {
    local package=$1 dll32=$2 dll64=$3
    rm -rf "$package"
    mkdir -p "$package"
    cp "$KZ9_ROOT/packaging/kz9vfw.inf" "$package/kz9vfw.inf"
    cp "$dll32" "$package/kz9vfw32.dll"
    cp "$dll64" "$package/kz9vfw64.dll"
}

# Does what [DefaultInstall.NTamd64] of kz9vfw.inf does. Wine's setup API runs only the
# undecorated section, so the 64-bit install is carried out here step by step.
kz9_wine_install() {
    local prefix=$1 dll32=$2 dll64=$3 view fourcc
    echo "wine-prefix: installing the driver (system32, syswow64, Drivers32 in both views)"
    cp "$dll64" "$prefix/drive_c/windows/system32/kz9vfw.dll"
    cp "$dll32" "$prefix/drive_c/windows/syswow64/kz9vfw.dll"
    for view in 32 64; do
        for fourcc in KZ90 KZ91; do
            kz9_wine "$prefix" reg add "$KZ9_DRIVERS32" /v "vidc.$fourcc" /t REG_SZ /d kz9vfw.dll /f "/reg:$view" >/dev/null ||
                { echo "wine-prefix: reg add vidc.$fourcc failed" >&2; return 1; }
        done
    done
    (kz9_wine_env "$prefix"; timeout -k 10 120 wineserver -w)
    kz9_wine_check_installed "$prefix" "$dll32" "$dll64"
}

# Runs an .inf section through the system's setup API, as a right-click install does.
kz9_wine_inf_section() {
    local prefix=$1 inf=$2 section=$3 mode=$4
    local path
    path=$(cd "$(dirname "$inf")" && pwd)/$(basename "$inf")
    kz9_wine "$prefix" rundll32 setupapi.dll,InstallHinfSection "$section" "$mode" "Z:${path//\//\\}" &&
        (kz9_wine_env "$prefix"; timeout -k 10 120 wineserver -w)
}

kz9_wine_check_installed() {
    local prefix=$1 dll32=$2 dll64=$3 status=0
    local system="$prefix/drive_c/windows/system32" wow="$prefix/drive_c/windows/syswow64"
    cmp -s "$dll64" "$system/kz9vfw.dll" || { echo "wine-prefix: 64-bit driver not in system32" >&2; status=1; }
    cmp -s "$dll32" "$wow/kz9vfw.dll" || { echo "wine-prefix: 32-bit driver not in syswow64" >&2; status=1; }
    local view fourcc value
    for view in 32 64; do
        for fourcc in KZ90 KZ91; do
            value=$(kz9_wine_reg_value "$prefix" "$view" "$KZ9_DRIVERS32" "vidc.$fourcc")
            if [ "$value" != "kz9vfw.dll" ]; then
                echo "wine-prefix: Drivers32 vidc.$fourcc missing in the $view-bit view" >&2; status=1
            fi
        done
    done
    return $status
}

# The decoder settings under which a decompressed frame is exactly the encoder's
# reconstruction: no post-processing, clamping, deinterlacing, load adaptation, white dots or
# simulated loss; under both FourCCs' keys in both registry views.
kz9_wine_exact_decoder() {
    local prefix=$1 name fourcc view
    local key='HKLM\SOFTWARE\Tessaly Technologies\VFW Encoder/Decoder Settings'
    for name in strCPUFree strPostProcessingLevel strDeinterlace strBlackClamp strWhiteClamp \
                strWhiteDots strSimulatedLossPercentage; do
        for fourcc in KZ90 KZ91; do
            for view in 32 64; do
                kz9_wine "$prefix" reg add "$key\\$fourcc" /v "$name" /t REG_SZ /d 0 /f "/reg:$view" >/dev/null ||
                    return 1
            done
        done
    done
}
