#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the native sources as the gcc preset compiles
# them, and reports every finding once with a count per check and per file.
#
#   scripts/tidy.sh [PATH...]   paths relative to the repository (default: src tools); a
#                               folder takes every translation unit below it
#   KZ9_JOBS=N                  parallel runs (default: 8, or fewer processors)
#   KZ9_TIDY_CHECKS=LIST        these checks instead of .clang-tidy's (clang-tidy's --checks)
#   KZ9_TIDY_FIX=1              apply the fixes clang-tidy knows, each once even where many
#                               sources include the header (review the diff!)
#
# Headers are checked through the sources that include them. The Windows-only folders
# (*/win32/) are not in the native build and are not checked. Exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

db=build/gcc/compile_commands.json
if [ ! -f "$db" ]; then
  cmake --preset gcc >/dev/null
fi

paths=("$@")
if [ ${#paths[@]} -eq 0 ]; then paths=(src tools); fi

# The translation units of the database under the given paths.
mapfile -t units < <(python3 - "$db" "$root" "${paths[@]}" <<'EOF'
import json, os, sys
db, root, prefixes = sys.argv[1], sys.argv[2], sys.argv[3:]
prefixes = [os.path.normpath(os.path.join(root, p)) for p in prefixes]
seen = set()
for entry in json.load(open(db)):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f in seen:
        continue
    if any(f == p or f.startswith(p + os.sep) for p in prefixes):
        seen.add(f)
        print(f)
EOF
)
if [ ${#units[@]} -eq 0 ]; then
  echo "tidy: no translation units under ${paths[*]} in $db" >&2
  exit 2
fi

jobs=${KZ9_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/fixes"

echo "tidy: ${#units[@]} translation units, $jobs at a time"
export tidy out
# Each run writes its findings and, for KZ9_TIDY_FIX, its fixes to files of its own.
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -I{} sh -c \
    'name=$(echo "$1" | tr / _)
     "$tidy" -p build/gcc --quiet ${KZ9_TIDY_CHECKS:+"--checks=$KZ9_TIDY_CHECKS"} \
       --export-fixes="$out/fixes/$name.yaml" "$1" \
       >"$out/$name.log" 2>/dev/null || true' \
    _ {}

if [ "${KZ9_TIDY_FIX:-0}" = 1 ]; then
  apply=$(command -v clang-apply-replacements-14 || command -v clang-apply-replacements)
  "$apply" --remove-change-desc-files "$out/fixes"
  echo "tidy: fixes applied; review them with git diff"
fi

# One report per finding (a header's finding comes once, whichever source included it).
python3 - "$out" "$root" <<'EOF'
import collections, os, re, sys
out, root = sys.argv[1], sys.argv[2] + os.sep
head = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*?)(?: \[([^\]]+)\])?$")
findings = {}
for name in sorted(n for n in os.listdir(out) if n.endswith(".log")):
    current = None
    for line in open(os.path.join(out, name), errors="replace"):
        line = line.rstrip("\n")
        m = head.match(line)
        if m and not m.group(1).startswith(root):
            current = None  # system headers are not ours to fix
        elif m:
            path = m.group(1).replace(root, "")
            key = (path, int(m.group(2)), int(m.group(3)), m.group(6) or m.group(4))
            current = None if key in findings else key
            if current:
                findings[key] = [f"{path}:{m.group(2)}:{m.group(3)}: {m.group(5)} "
                                 f"[{m.group(6) or m.group(4)}]"]
        elif current and not re.match(r"^\d+ warnings? (and \d+ errors? )?generated", line):
            findings[current].append(line)
if not findings:
    print("tidy: no findings")
    sys.exit(0)
for key in sorted(findings):
    print("\n".join(findings[key]).replace(root, ""))
by_check = collections.Counter()
by_file = collections.Counter()
for path, _, _, checks in findings:
    for c in checks.split(","):
        by_check[c] += 1
    by_file[path] += 1
print("\n== findings per check")
for c, n in by_check.most_common():
    print(f"{n:6}  {c}")
print("\n== findings per file")
for f, n in by_file.most_common():
    print(f"{n:6}  {f}")
print(f"\ntidy: {len(findings)} findings")
sys.exit(1)
EOF
