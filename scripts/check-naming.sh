#!/usr/bin/env bash
# Runs the naming check (.clang-tidy) with warnings as errors over the C++ files
# a change touched: by default those changed in the commits of the last 12 hours
# before HEAD (one working session), or those changed since the given git ref.
#   scripts/check-naming.sh BUILD_DIR [BASE_REF]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
base=${2:-}
tidy=$(command -v clang-tidy-19 || true)
[ -n "$tidy" ] || { echo "check-naming: clang-tidy-19 is missing (scripts/setup.sh installs it)" >&2; exit 1; }
if [ -z "$base" ]; then
  head_time=$(git log -1 --format=%ct HEAD)
  base=$(git rev-list -1 --before="$((head_time - 12 * 3600))" HEAD 2>/dev/null || true)
  [ -n "$base" ] || base=$(git rev-list --max-parents=0 HEAD | tail -n 1)
fi
# Changed sources, and for a changed header the source file beside it that
# includes it (clang-tidy checks headers through the files that include them).
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" HEAD -- '*.cpp' '*.h' | sort -u)
files=()
for f in "${changed[@]}"; do
  case $f in
    *.cpp) [ -f "$f" ] && files+=("$f") ;;
    *.h) src=${f%.h}.cpp; [ -f "$src" ] && files+=("$src") ;;
  esac
done
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | while read -r f; do
  [ -n "$f" ] && grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-naming: no changed C++ files since $(git rev-parse --short "$base")"
  exit 0
fi
echo "check-naming: ${#files[@]} files changed since $(git rev-parse --short "$base")"
# clang-tidy exits non-zero on any finding; the findings themselves decide.
report=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null || true)
findings=$(grep -E 'error:|warning:' <<<"$report" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "check-naming: names above break CONTRIBUTING.md's style" >&2
  exit 1
fi
echo "check-naming: clean"
