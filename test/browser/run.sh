#!/usr/bin/env bash
# Browser test of the result pages: run.sh <page server binary> <work dir>
set -euo pipefail
server=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)

need=()
command -v chromium >/dev/null || need+=(chromium)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if ((${#need[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi

shots="$work/screenshots"
mkdir -p "$shots"
fifo=$(mktemp -u)
mkfifo "$fifo"
# The server stops when its standard input closes.
exec 3<> "$fifo"
rm -f "$fifo"
"$server" 127.0.0.1:0 http://127.0.0.1/ <&3 > "$work/page_server.out" &
pid=$!
# The shell holds the fifo open for writing too, so closing it alone never
# ends the server: stop it outright.
trap 'exec 3>&-; kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  addr=$(head -n1 "$work/page_server.out" 2>/dev/null || true)
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { echo "page server did not start" >&2; exit 1; }
node "$here/test.js" "http://$addr/" "$shots"
echo "screenshots in $shots"
