#!/usr/bin/env bash
# Load benchmark of the main listener: wrk over keep-alive against /ready and
# /assets/style.css, and against nginx serving the same style sheet, in one
# run; then the resident memory with 1,000 idle keep-alive connections.
#   bench/http/run.sh [build dir]   (default build/bench-http, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-http}
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-64}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLANTORA_BENCH=ON >/dev/null
ninja -C "$build" lantora_http_bench_server >/dev/null

work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "${idle_pid:-}" ] && kill "$idle_pid" 2>/dev/null || true
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# lantora listener; it stops when its standard input closes (it reads the
# fifo read-only, so closing our end is its end of file).
mkfifo "$work/in"
exec 3<> "$work/in"
"$build/bench/http/lantora_http_bench_server" 127.0.0.1:0 < "$work/in" > "$work/addr" 3>&- &
server_pid=$!
for _ in $(seq 100); do addr=$(head -n1 "$work/addr" 2>/dev/null || true); [ -n "$addr" ] && break; sleep 0.1; done
[ -n "$addr" ] || { echo "server did not start" >&2; exit 1; }

# nginx on another port with the same sheet.
mkdir -p "$work/www/assets"
cp "$root/internal/httphandler/assets/public/style.css" "$work/www/assets/"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  types { text/css css; }
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work"
sleep 0.3

rps() { wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "wrk -t$threads -c$conns -d$duration, keep-alive"
ready=$(rps "http://$addr/ready")
css=$(rps "http://$addr/assets/style.css")
ngx=$(rps "http://127.0.0.1:$nginx_port/assets/style.css")
printf '%-28s %12s req/s\n' "lantora /ready" "$ready" "lantora /assets/style.css" "$css" "nginx /assets/style.css" "$ngx"
python3 -c "print(f'ratio style.css lantora/nginx: {float(\"$css\")/float(\"$ngx\"):.2f}x (target >= 0.8x)')"

# Resident memory with 1,000 idle keep-alive connections (each has made one
# request, so the server holds them as keep-alive connections).
rss() { awk '/VmRSS/ {print $2" "$3}' "/proc/$server_pid/status"; }
echo "RSS before: $(rss)"
python3 - "$addr" > "$work/idle.out" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
socks = []
for _ in range(1000):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    socks.append(s)
print("open", flush=True)
time.sleep(2.5)  # under the 3 s keep-alive time-out
PY
idle_pid=$!
for _ in $(seq 200); do grep -q open "$work/idle.out" 2>/dev/null && break; sleep 0.05; done
echo "RSS with 1000 idle keep-alive connections: $(rss)"
wait "$idle_pid" || true
idle_pid=""
