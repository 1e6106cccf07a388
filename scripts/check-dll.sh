#!/usr/bin/env bash
# The driver DLLs export DriverProc alone and import system DLLs only: a codec that needs a
# runtime DLL the host lacks never shows up in its codec list.
set -euo pipefail
cd "$(dirname "$0")/.."
allowed='^(KERNEL32|USER32|GDI32|ADVAPI32|COMCTL32|COMDLG32|WINMM|MSVFW32|VERSION|msvcrt|SHELL32|ole32|api-ms-win-.*)\.dll$'
status=0
for arch in win32:i686 win64:x86_64; do
  preset=${arch%%:*}; tool=${arch##*:}-w64-mingw32-objdump
  dll=build/$preset/src/kz9vfw.dll
  exports=$($tool -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}')
  if [ "$exports" != "DriverProc" ]; then
    echo "$dll: exports '$exports', expected DriverProc alone" >&2; status=1
  fi
  for imp in $($tool -p "$dll" | awk '/DLL Name:/{print $3}'); do
    if ! echo "$imp" | grep -qiE "$allowed"; then
      echo "$dll: imports non-system DLL $imp" >&2; status=1
    fi
  done
  echo "$dll: exports DriverProc, imports $($tool -p "$dll" | awk '/DLL Name:/{printf "%s ", $3}')"
done
exit $status
