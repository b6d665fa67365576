#!/usr/bin/env bash
# Builds lantora and runs it with the given arguments (e.g. --help, --config FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target lantora >&2
exec build/release/cmd/lantora/lantora "$@"
