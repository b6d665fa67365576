#!/usr/bin/env bash
# Load benchmark of the main listener, in one run:
#  1. wrk over keep-alive against lantora's /ready and /assets/style.css and
#     against nginx serving the same style sheet as an operator would set it
#     up (one worker per core, open_file_cache, sendfile), both sides
#     interleaved for ROUNDS rounds;
#  2. resident memory with 1,000 idle keep-alive connections;
#  3. floods built to cost the server memory (bench/http/flood.py), each
#     against a fresh listener, with its peak resident memory.
#   bench/http/run.sh [build dir]   (default build/bench-http, Release)
#   ROUNDS=3 DURATION=10s THREADS=2 CONNECTIONS=64 FLOODS="chunk-ext ..." SKIP_WRK=1 SERVER_BIN=...
#   SERVER_CPUS=0,1 CLIENT_CPUS=2-5: pin both servers to the same cores (nginx
#   then runs one worker per pinned core) and wrk to others, so a machine with
#   more cores than the listener's I/O threads compares like with like
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-http}
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
floods=${FLOODS:-chunk-ext trailers fields head big-trailers h2-headers h2-ping h2-reset}

need=()
if [ -z "${SKIP_WRK:-}" ]; then
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
fi
if ((${#need[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
pin_server=()
pin_client=()
[ -z "${SERVER_CPUS:-}" ] || pin_server=(taskset -c "$SERVER_CPUS")
[ -z "${CLIENT_CPUS:-}" ] || pin_client=(taskset -c "$CLIENT_CPUS")
server_cores=$("${pin_server[@]}" nproc)

# SERVER_BIN: an already built lantora_http_bench_server (say, of an older
# commit, for a before/after comparison); otherwise it is built here.
server_bin=${SERVER_BIN:-}
if [ -z "$server_bin" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLANTORA_BENCH=ON >/dev/null
  ninja -C "$build" lantora_http_bench_server >/dev/null
  server_bin="$build/bench/http/lantora_http_bench_server"
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "${idle_pid:-}" ] && kill "$idle_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a lantora listener (arguments after the address: cert and key for
# TLS); it stops when its standard input closes (it reads the fifo
# read-only, so closing our end is its end of file). Sets addr, server_pid.
start_server() {
  rm -f "$work/in" "$work/addr"
  mkfifo "$work/in"
  exec 3<> "$work/in"
  "${pin_server[@]}" "$server_bin" 127.0.0.1:0 "$@" < "$work/in" > "$work/addr" 3>&- &
  server_pid=$!
  addr=""
  for _ in $(seq 100); do addr=$(head -n1 "$work/addr" 2>/dev/null || true); [ -n "$addr" ] && break; sleep 0.1; done
  [ -n "$addr" ] || { echo "server did not start" >&2; exit 1; }
}
stop_server() {
  exec 3>&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
mem() { awk -v k="$1" '$1 == k":" {print $2" "$3}' "/proc/$server_pid/status"; }

echo "machine: $(nproc) cores (servers on ${SERVER_CPUS:-all of them}: $server_cores); load before: $(uptime | sed 's/.*load average: //')"
start_server

if [ -z "${SKIP_WRK:-}" ]; then
  # nginx on another port with the same sheet, set up as an operator would.
  mkdir -p "$work/www/assets"
  cp "$root/internal/httphandler/assets/public/style.css" "$work/www/assets/"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
worker_processes $server_cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  types { text/css css; }
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  "${pin_server[@]}" "$nginx_bin" -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done

  rps() { "${pin_client[@]}" wrk -t"$threads" -c"$conns" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
  echo "wrk -t$threads -c$conns -d$duration, keep-alive, $rounds rounds interleaved"
  printf '%-6s %14s %14s %14s %8s  %s\n' round "lantora /ready" "lantora css" "nginx css" ratio load
  ratios=()
  for r in $(seq "$rounds"); do
    ready=$(rps "http://$addr/ready")
    css=$(rps "http://$addr/assets/style.css")
    ngx=$(rps "http://127.0.0.1:$nginx_port/assets/style.css")
    ratio=$(python3 -c "print(f'{float(\"$css\")/float(\"$ngx\"):.2f}')")
    ratios+=("$ratio")
    printf '%-6s %14s %14s %14s %7sx  %s\n' "$r" "$ready" "$css" "$ngx" "$ratio" "$(uptime | sed 's/.*load average: //')"
  done
  python3 -c "import statistics,sys; r=[float(x) for x in sys.argv[1:]]; print(f'style.css lantora/nginx: median {statistics.median(r):.2f}x (target >= 0.9x)')" "${ratios[@]}"
  kill "$(cat "$work/nginx.pid")" 2>/dev/null || true

  # Resident memory with 1,000 idle keep-alive connections (each has made
  # one request, so the server holds them as keep-alive connections).
  echo "RSS before: $(mem VmRSS)"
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
  echo "RSS with 1000 idle keep-alive connections: $(mem VmRSS)"
  wait "$idle_pid" || true
  idle_pid=""
fi
stop_server

# Floods, each against a fresh listener (TLS for the HTTP/2 ones), reporting
# the listener's peak resident memory.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo "floods: ${FLOOD_CONNECTIONS:-200} connections each"
for kind in $floods; do
  case $kind in
    h2-*) start_server "$work/cert.pem" "$work/key.pem" ;;
    *) start_server ;;
  esac
  base=$(mem VmRSS)
  result=$(python3 "$root/bench/http/flood.py" "$kind" "$addr" "${FLOOD_CONNECTIONS:-200}")
  printf '%-60s RSS at start %-10s peak %s\n' "$result" "$base" "$(mem VmHWM)"
  stop_server
done
