#!/usr/bin/env bash
# Checks the tracked files: C and C++ sources as .clang-format has them, and in every text file
# no trailing whitespace, no tabs, a final newline and LF line ends. Files whose format needs
# CRLF (the setup information file) must use CRLF on every line. The fuzz corpora and
# regression inputs are bytes, whatever they look like, and are left alone.
#
#   scripts/check-format.sh [PATH...]   check only these tracked paths
#   scripts/check-format.sh --fix-hint  also print the clang-format command for each file
#
# Exit status 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

hint=0
if [ "${1:-}" = "--fix-hint" ]; then
  hint=1
  shift
fi

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

crlf_pattern='\.inf$'
skip_pattern='^fuzz/(corpus|regressions)/'
source_pattern='\.(c|cc|cpp|h|hpp|inl)$'

# Tracked text files (git's own judgement of text), minus the byte inputs.
mapfile -t text_files < <(git ls-files --eol -- "$@" | awk '$1 != "i/-text" {print $NF}' |
                           grep -Ev "$skip_pattern" || true)
mapfile -t sources < <(printf '%s\n' "${text_files[@]}" | grep -E "$source_pattern" || true)

problems=0
report() {
  echo "$1"
  problems=$((problems + 1))
}

for f in "${text_files[@]}"; do
  [ -f "$f" ] || continue
  if [[ $f =~ $crlf_pattern ]]; then
    # Every line ends in CR LF; the last line too.
    while IFS=: read -r n _; do report "$f:$n: line ends in LF without CR"; done \
      < <(grep -n -v $'\r$' "$f" || true)
    while IFS=: read -r n _; do report "$f:$n: trailing whitespace"; done \
      < <(grep -n -E $'[ \t]+\r$' "$f" || true)
  else
    while IFS=: read -r n _; do report "$f:$n: CR in line end (use LF)"; done \
      < <(grep -n $'\r' "$f" || true)
    while IFS=: read -r n _; do report "$f:$n: trailing whitespace"; done \
      < <(grep -n -E $'[ \t]+\r?$' "$f" || true)
  fi
  while IFS=: read -r n _; do report "$f:$n: tab"; done < <(grep -n $'\t' "$f" || true)
  if [ -s "$f" ] && [ -n "$(tail -c 1 "$f")" ]; then
    report "$f: no newline at the end"
  fi
done

# clang-format names each place it would change; report every file once.
unformatted=()
if [ ${#sources[@]} -gt 0 ]; then
  mapfile -t unformatted < <(printf '%s\0' "${sources[@]}" |
    xargs -0 -n 16 -P 8 "$format" --dry-run -Werror 2>&1 |
    sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
fi
for f in "${unformatted[@]}"; do
  report "$f: not as .clang-format has it"
  if [ $hint = 1 ]; then echo "    $format -i $f"; fi
done

checked="${#text_files[@]} text files, ${#sources[@]} C/C++ sources ($($format --version | sed -E 's/.*version ([0-9.]+).*/clang-format \1/'))"
if [ $problems -gt 0 ]; then
  echo "check-format: $problems problems in $checked"
  exit 1
fi
echo "check-format: $checked are clean"
