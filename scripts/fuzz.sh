#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its corpus in the repo; any crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
found=0
for target in build/fuzz/fuzz/*_fuzzer; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target" _fuzzer)
  corpus=$root/fuzz/corpus/$name
  work=$(mktemp -d)
  mkdir -p "$corpus" "$work/new"
  echo "-- $name: ${seconds}s"
  # Run in a scratch folder: decoding appends its diagnostics to the current folder.
  (cd "$work" && "$root/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$name-" "$work/new" "$corpus")
  rm -rf "$work"
done
if [ "$found" = 0 ]; then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi
