#!/usr/bin/env bash
# Runs the benchmark programs once per processor tier and prints, per case, the figures of each
# tier and the speed-up over the plain tier.
#
#   scripts/bench-tiers.sh [BUILD_DIR] [-- BENCHMARK_ARGS...]
#
# BUILD_DIR defaults to build/gcc (configured with the gcc preset and built if the frame
# benchmark is missing). The driver fixes its tier at load, so the figures of each tier come
# from a process of its own: "plain" runs with KZ9_PROCESSOR_CLASS=0, "default" with what this
# processor is classified as. (The frame benchmark also checks, within each run, that every
# tier gives the plain tier's pictures; a run in which one differs fails.)
# Figures are medians of KZ9_BENCH_REPETITIONS runs (default 3); arguments after -- go to every
# program (for instance --benchmark_filter=720).
#
# Frame decoding is shown in frames per second. The other programs measure one routine per case
# in each of its forms (the last name component is the form); they are shown as time per call,
# with the speed-up of each form over the plain form of the same routine in the default run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/gcc"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build="$(cd "$1" 2>/dev/null && pwd)" || build="$root/$1"
  shift
fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi
repetitions="${KZ9_BENCH_REPETITIONS:-3}"
programs=(kz9_frame_bench kz9_dsp_bench kz9_postproc_bench kz9_convert_bench)

if [ ! -x "$build/bench/kz9_frame_bench" ]; then
  echo "bench-tiers: building the benchmarks in $build" >&2
  cmake --preset gcc -B "$build" -S "$root" >/dev/null
  targets=()
  for p in "${programs[@]}"; do
    if [ -f "$root/bench/${p#kz9_}.cpp" ]; then targets+=(--target "$p"); fi
  done
  cmake --build "$build" -j"$(nproc)" "${targets[@]}" >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kz9-bench-tiers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# One run of a program at one tier; the medians land in $work/<program>.<tier>.csv.
run_tier() {
  local program="$1" tier="$2"
  shift 2
  local -a environment=(env -u KZ9_PROCESSOR_CLASS -u KZ9_SIMD)
  if [ "$tier" = plain ]; then environment+=(KZ9_PROCESSOR_CLASS=0); fi
  echo "bench-tiers: $program, $tier tier" >&2
  if ! "${environment[@]}" "$build/bench/$program" --benchmark_repetitions="$repetitions" \
      --benchmark_report_aggregates_only=true --benchmark_out_format=csv \
      --benchmark_out="$work/$program.$tier.csv" "$@" >"$work/$program.$tier.log" 2>&1; then
    echo "bench-tiers: $program failed at the $tier tier:" >&2
    tail -n 20 "$work/$program.$tier.log" >&2
    return 1
  fi
}

# Prints the table of one program from its two runs.
report() {
  local program="$1"
  local class
  class="$(sed -n 's/^kz9_processor_class: //p' "$work/$program.default.log" | head -n 1)"
  echo
  echo "== $program (median of $repetitions runs${class:+; default tier: processor class $class}) =="
  awk -v plainFile="$work/$program.plain.csv" -v defaultFile="$work/$program.default.csv" '
    # Splits one line of the benchmark CSV (quoted fields hold no commas or quotes here).
    function split_csv(line, out,    n, i, c, field, quoted) {
      n = 0; field = ""; quoted = 0
      for (i = 1; i <= length(line); ++i) {
        c = substr(line, i, 1)
        if (c == "\"") { quoted = !quoted; continue }
        if (c == "," && !quoted) { out[++n] = field; field = ""; continue }
        field = field c
      }
      out[++n] = field
      return n
    }
    # Reads the median rows of a file into value[tier, case], label[tier, case], unit[case].
    function load(file, tier,    line, n, f, header, col, i, name, started) {
      started = 0
      while ((getline line < file) > 0) {
        if (!started) {
          if (line !~ /^name,/) continue
          n = split_csv(line, header)
          for (i = 1; i <= n; ++i) col[header[i]] = i
          started = 1
          continue
        }
        n = split_csv(line, f)
        name = f[1]
        # Medians of repeated runs; a single run reports the run itself.
        if (name ~ /_(mean|stddev|cv)$/) continue
        sub(/_median$/, "", name)
        if (f[col["error_occurred"]] == "true") { failed[tier, name] = 1; continue }
        if (("fps" in col) && f[col["fps"]] != "") {
          value[tier, name] = f[col["fps"]]; rate[name] = 1
        } else {
          value[tier, name] = f[col["real_time"]]; unit[name] = f[col["time_unit"]]
        }
        label[tier, name] = f[col["label"]]
        if (!(name in seen)) { seen[name] = 1; order[++count] = name }
      }
      close(file)
    }
    function form_of(name) { return substr(name, length(name) - index(reverse(name), "/") + 2) }
    function routine_of(name) { return substr(name, 1, length(name) - length(form_of(name)) - 1) }
    # A time in the unit that suits it.
    function show(t, u,    ns) {
      ns = t * (u == "s" ? 1e9 : u == "ms" ? 1e6 : u == "us" ? 1e3 : 1)
      if (ns < 1e3) return sprintf("%.1f ns", ns)
      if (ns < 1e6) return sprintf("%.2f us", ns / 1e3)
      return sprintf("%.2f ms", ns / 1e6)
    }
    function reverse(s,    r, i) { r = ""; for (i = length(s); i > 0; --i) r = r substr(s, i, 1); return r }
    BEGIN {
      load(plainFile, "plain"); load(defaultFile, "default")
      width = 30
      for (i = 1; i <= count; ++i) if (length(order[i]) > width) width = length(order[i])
      anyRate = 0; anyTime = 0
      for (i = 1; i <= count; ++i) { if (order[i] in rate) anyRate = 1; else anyTime = 1 }
      if (anyRate) {
        printf "%-" width "s %12s %12s %9s  %s\n", "case", "plain fps", "default fps", "speed-up", "pictures"
        for (i = 1; i <= count; ++i) {
          name = order[i]
          if (!(name in rate)) continue
          p = value["plain", name]; d = value["default", name]
          if (((("plain", name) in failed)) || ((("default", name) in failed)) || p == "" || d == "") {
            printf "%-" width "s %12s\n", name, "failed"; continue
          }
          agree = label["plain", name] == label["default", name] ? "same" : "DIFFERENT"
          printf "%-" width "s %12.1f %12.1f %8.2fx  %s\n", name, p, d, (p > 0 ? d / p : 0), agree
        }
      }
      if (anyTime) {
        # The plain form of each routine in the default run, for the per-form speed-up.
        for (i = 1; i <= count; ++i) {
          name = order[i]
          if (!(name in rate) && (form_of(name) == "plain" || form_of(name) == "portable")) reference[routine_of(name)] = value["default", name]
        }
        printf "%-" width "s %12s %12s %9s %9s\n", "case", "plain tier", "default", "speed-up", "vs plain form"
        for (i = 1; i <= count; ++i) {
          name = order[i]
          if (name in rate) continue
          p = value["plain", name]; d = value["default", name]
          if (p == "" || d == "") { printf "%-" width "s %12s\n", name, "failed"; continue }
          r = routine_of(name)
          over = (r in reference) && d > 0 ? sprintf("%8.2fx", reference[r] / d) : "-"
          printf "%-" width "s %12s %12s %8.2fx %9s\n", name, show(p, unit[name]), show(d, unit[name]), (d > 0 ? p / d : 0), over
        }
      }
    }'
}

status=0
for program in "${programs[@]}"; do
  if [ ! -x "$build/bench/$program" ]; then continue; fi
  if run_tier "$program" plain "$@" && run_tier "$program" default "$@"; then
    report "$program" >>"$work/report"
  else
    status=1
  fi
done
if [ -f "$work/report" ]; then cat "$work/report"; fi
exit $status
