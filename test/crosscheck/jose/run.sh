#!/usr/bin/env bash
# Cross-check of JWS signing and verification with the npm jose package:
# run.sh <crosscheck tool binary>
set -euo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)

need=()
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if ((${#need[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
if [ ! -d "$here/node_modules/jose" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
node "$here/crosscheck.mjs" "$tool"
