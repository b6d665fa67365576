#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: naming, bugprone and clang-analyzer checks) with
# warnings as errors over the C++ files a change touched: by default those
# changed since the change left main (the merge base of HEAD and origin/main,
# or main); on main itself, those of the last commit. Or those changed since
# the given git ref.
#   scripts/check-naming.sh BUILD_DIR [BASE_REF]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
base=${2:-}
tidy=$(command -v clang-tidy-19 || true)
[ -n "$tidy" ] || { echo "check-naming: clang-tidy-19 is missing (scripts/setup.sh installs it)" >&2; exit 1; }
if [ -z "$base" ]; then
  for main in origin/main main; do
    git rev-parse -q --verify "$main^{commit}" >/dev/null || continue
    base=$(git merge-base HEAD "$main" || true)
    [ -n "$base" ] && break
  done
  # On main (or with no main at all) the change is the last commit.
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse -q --verify HEAD~1 || git rev-parse HEAD)
  fi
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
  echo "check-naming: the findings above break .clang-tidy (CONTRIBUTING.md has the naming style)" >&2
  exit 1
fi
echo "check-naming: clean"
