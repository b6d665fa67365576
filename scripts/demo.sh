#!/usr/bin/env bash
# A working single sign-on on this machine, on loopback only: an OpenVPN 2.6
# server, a local OpenID provider (npm oidc-provider) with the user demo /
# password demo, lantora between them, and an OpenVPN client that asks for a
# browser login. It prints the login URL; open it, sign in, and the client
# connects. Ctrl-C stops everything and removes the throw-away files.
#
#   sudo scripts/demo.sh           interactive: open the printed URL yourself
#   sudo scripts/demo.sh --check   headless: signs in with curl, checks that the
#                                  client connects, then stops (exit 0 on success)
#
# Needs root and /dev/net/tun (OpenVPN creates tun devices; the server's takes
# 10.213.0.1/24 while the demo runs), and openvpn, node/npm, openssl, python3,
# curl (scripts/setup.sh installs them). Ports: DEMO_HTTP_PORT (9000, TCP) and
# DEMO_VPN_PORT (1194, UDP) on 127.0.0.1. DEMO_LANTORA_BIN: a lantora binary to use
# instead of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
http_port=${DEMO_HTTP_PORT:-9000}
vpn_port=${DEMO_VPN_PORT:-1194}
check=""
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 2 ;;
esac

die() { echo "demo: $*" >&2; exit 1; }
say() { echo "demo: $*"; }

# What the demo needs, before anything is started.
[ "$(id -u)" = 0 ] || die "needs root: OpenVPN creates tun devices. Run: sudo $0 $*"
[ -c /dev/net/tun ] || die "/dev/net/tun is missing (in a container: --device /dev/net/tun --cap-add NET_ADMIN)"
for tool in openvpn node npm openssl python3 curl; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh installs what is needed)"
done
port_free() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[2]=="udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" "$2" 2>/dev/null
}
port_free "$http_port" tcp || die "TCP port $http_port on 127.0.0.1 is taken (set DEMO_HTTP_PORT)"
port_free "$vpn_port" udp || die "UDP port $vpn_port on 127.0.0.1 is taken (set DEMO_VPN_PORT)"

lantora=${DEMO_LANTORA_BIN:-}
if [ -z "$lantora" ]; then
  say "building lantora (build/release)"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target lantora >/dev/null
  lantora=$root/build/release/cmd/lantora/lantora
fi
[ -x "$lantora" ] || die "no lantora binary at $lantora"
e2e=$root/test/e2e
if [ ! -d "$e2e/node_modules/oidc-provider" ]; then
  say "installing the OpenID provider (npm ci in test/e2e)"
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || die "npm ci failed in $e2e"
fi

work=$(mktemp -d /tmp/lantora-demo.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${keep:-}" ]; then say "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo; say "stopping"; exit 0' INT TERM

# wait_for <seconds> <what> <command...>: polls the command until it succeeds;
# fails naming what did not happen, with the log that explains it.
wait_for() {
  local seconds=$1 what=$2 log=$3
  shift 3
  local until=$((SECONDS + seconds))
  until "$@" 2>/dev/null; do
    if ((SECONDS >= until)); then
      keep=1
      echo "demo: $what did not happen within ${seconds}s; last lines of $log:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# A throw-away PKI: one CA, the server's and the client's certificates (P-256).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=lantora-demo-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
issue() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/$1.ext" -out "$work/$1.crt" 2>/dev/null
}
issue server serverAuth
issue demo-client clientAuth

# The OpenVPN server with the directives lantora needs (docs/openvpn.md).
cat >"$work/server.conf" <<EOF
dev tun
proto udp
local 127.0.0.1
port $vpn_port
topology subnet
server 10.213.0.0 255.255.255.0
ca $work/ca.crt
cert $work/server.crt
key $work/server.key
dh none
keepalive 10 60
verb 3
management $work/server.sock unix
management-client-auth
auth-user-pass-optional
EOF
openvpn --config "$work/server.conf" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 15 "the OpenVPN server's management socket" "$work/server.log" test -S "$work/server.sock"

# The identity provider with one user.
cat >"$work/provider.json" <<EOF
{
  "clients": [{
    "client_id": "lantora-demo",
    "client_secret": "demo-client-secret",
    "token_endpoint_auth_method": "client_secret_post",
    "redirect_uris": ["http://127.0.0.1:$http_port/oauth2/callback"],
    "grant_types": ["authorization_code", "refresh_token"],
    "response_types": ["code"]
  }],
  "users": { "demo": { "password": "demo", "email": "demo@example.org", "groups": ["vpn-users"] } }
}
EOF
node "$e2e/provider.mjs" "$work/provider.json" >"$work/provider.log" 2>&1 &
pids+=($!)
wait_for 30 "the OpenID provider listening" "$work/provider.log" grep -q "oidc-provider listening on" "$work/provider.log"
issuer=$(sed -n 's/^oidc-provider listening on //p' "$work/provider.log" | head -n1)

# lantora between them.
head -c 24 /dev/urandom | base64 | tr -d '\n' >"$work/http.secret"
cat >"$work/lantora.yaml" <<EOF
http:
  baseurl: http://127.0.0.1:$http_port
  listen: 127.0.0.1:$http_port
  secret: file://$work/http.secret
oauth2:
  issuer: $issuer
  client:
    id: lantora-demo
    secret: demo-client-secret
  validate:
    groups: [vpn-users]
openvpn:
  addr: unix://$work/server.sock
EOF
"$lantora" --config "$work/lantora.yaml" >"$work/lantora.log" 2>&1 &
pids+=($!)
ready() { [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/ready")" = 200 ]; }
wait_for 30 "lantora ready (attached to the OpenVPN server)" "$work/lantora.log" ready

# A VPN client that advertises web authentication. It neither sets addresses
# nor routes (the server's tun is on this host already); a small watcher on
# its management interface prints the login URL and the outcome.
cat >"$work/client.conf" <<EOF
client
dev tun
proto udp
remote 127.0.0.1 $vpn_port
nobind
remote-cert-tls server
ca $work/ca.crt
cert $work/demo-client.crt
key $work/demo-client.key
verb 3
auth-retry none
setenv IV_SSO webauth
ifconfig-noexec
route-noexec
management $work/client.sock unix
management-hold
EOF
openvpn --config "$work/client.conf" >"$work/client.log" 2>&1 &
pids+=($!)
wait_for 15 "the VPN client's management socket" "$work/client.log" test -S "$work/client.sock"
python3 - "$work/client.sock" >"$work/events" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"state on\nhold release\n")
for line in s.makefile("r", errors="replace"):
    line = line.strip()
    if line.startswith(">INFOMSG:WEB_AUTH:"):
        print("url " + line.split(":", 2)[2].split(":", 1)[1], flush=True)
    elif line.startswith(">STATE:") and ",CONNECTED," in line:
        print("connected", flush=True)
    elif line.startswith(">PASSWORD:Verification Failed") or (line.startswith(">STATE:") and ",EXITING," in line):
        print("failed " + line, flush=True)
PY
pids+=($!)
wait_for 30 "a login URL for the VPN client" "$work/client.log" grep -q '^url ' "$work/events"
url=$(sed -n 's/^url //p' "$work/events" | head -n1)

cat <<EOF

  OpenVPN server   udp://127.0.0.1:$vpn_port   (log: $work/server.log)
  OpenID provider  $issuer   (log: $work/provider.log)
  lantora          http://127.0.0.1:$http_port   (log: $work/lantora.log)
  VPN client       waiting for its login          (log: $work/client.log)

  Open this login URL in a browser on this machine and sign in as demo / demo:

    $url

EOF

if [ -n "$check" ]; then
  # The browser's part, with curl: the provider's sign-in form, then the
  # credentials, then lantora's result page.
  jar=$work/cookies
  page=$(curl -sS -L -c "$jar" -b "$jar" --max-time 20 "$url")
  grep -q '<form id="login"' <<<"$page" || { keep=1; die "the provider's sign-in page did not appear:"$'\n'"$page"; }
  say "check: the provider's sign-in page appeared"
  action=$(sed -n 's/.*<form id="login" method="post" action="\([^"]*\)".*/\1/p' <<<"$page")
  result=$(curl -sS -L -c "$jar" -b "$jar" --max-time 20 --data 'username=demo&password=demo' "$issuer$action")
  grep -q 'Access granted' <<<"$result" || { keep=1; die "no \"Access granted\" page after signing in:"$'\n'"$result"; }
  say "check: lantora answered \"Access granted\""
  wait_for 30 "the VPN client connected" "$work/client.log" grep -q '^connected' "$work/events"
  say "check: the VPN client is connected (Initialization Sequence Completed)"
  exit 0
fi

say "waiting; Ctrl-C stops everything"
shown=""
while :; do
  if [ -z "$shown" ] && grep -q '^connected' "$work/events"; then
    say "the VPN client is connected: the login worked"
    shown=1
  fi
  if grep -q '^failed' "$work/events"; then
    say "the VPN client was refused: $(sed -n 's/^failed //p' "$work/events" | head -n1)"
    say "lantora's view: $(grep -E 'level=(WARN|ERROR)' "$work/lantora.log" | tail -n1)"
    keep=1
    exit 1
  fi
  sleep 1
done
