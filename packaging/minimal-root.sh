# Sourced by packaging/test.sh (uses build, deb, work, src, fail, skip,
# cleanup): the package in a minimal Debian root of its own, never on the
# build host. The root (debootstrap --variant=minbase with systemd and the
# package's dependencies) is made once and kept in <build>/packaging-root;
# each run works on a copy.

minimal_root() {
  if [ "$(id -u)" != 0 ]; then skip "minimal root: needs root (debootstrap, chroot)"; return 0; fi
  for tool in debootstrap unshare chroot; do
    command -v "$tool" >/dev/null || { skip "minimal root: $tool is not installed (scripts/setup.sh)"; return 0; }
  done
  # The host's own archive and release.
  local mirror suite
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$mirror" ] && [ -n "$suite" ] || { skip "minimal root: no Debian archive configured on this host"; return 0; }

  local deps include cache stamp
  deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/([^)]*)//; s/|.*//; s/ //g' | grep -v '^$' | sort -u |
    paste -sd, -)
  include="systemd,$deps"
  cache=$build/packaging-root
  stamp="$suite $mirror $include"
  if [ ! -f "$cache/stamp" ] || [ "$(cat "$cache/stamp")" != "$stamp" ]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    echo "minimal root: debootstrap --variant=minbase $suite (once; kept in $cache)"
    if ! debootstrap --variant=minbase --include="$include" "$suite" "$cache/root.new" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
      skip "minimal root: debootstrap failed: $(tail -1 "$cache/debootstrap.log")"
      rm -rf "$cache/root.new"
      return 0
    fi
    rm -f "$cache"/root.new/var/cache/apt/archives/*.deb
    mv "$cache/root.new" "$cache/root"
    echo "$stamp" >"$cache/stamp"
  fi
  mroot=$work/mroot
  cp -a "$cache/root" "$mroot"
  cp "$deb" "$mroot/tmp/lantora.deb"

  # Commands inside the root, with its own /proc, in a private mount namespace.
  inroot() { unshare -m --propagation private sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$mroot" "$@"; }

  [ ! -e "$mroot/bin/kill" ] && [ ! -e "$mroot/usr/bin/kill" ] || fail "the minimal root has a kill program (procps)"

  # Installation: the user, the permissions, a 32-character http.secret.
  inroot dpkg -i /tmp/lantora.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i in the minimal root:"$'\n'"$(cat "$work/dpkg.log")"
  local got want
  got=$(inroot sh -c 'getent passwd lantora | cut -d: -f1,7
    stat -c "%n %U:%G %a" /etc/lantora /etc/lantora/config.yaml /etc/lantora/client-config /etc/lantora/http.secret
    wc -c </etc/lantora/http.secret')
  want="lantora:/usr/sbin/nologin
/etc/lantora root:lantora 750
/etc/lantora/config.yaml root:lantora 640
/etc/lantora/client-config root:lantora 750
/etc/lantora/http.secret root:lantora 640
32"
  [ "$got" = "$want" ] || fail "after installation:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"

  # The units as installed, verified by the root's own systemd.
  # (Documentation=man:… is checked with man, which a minimal root lacks.)
  local findings
  findings=$(inroot systemd-analyze verify /lib/systemd/system/lantora.service /lib/systemd/system/lantora.socket 2>&1 || true)
  if ! inroot sh -c 'command -v man' >/dev/null; then
    findings=$(grep -vF "Command 'man lantora(8)' failed" <<<"$findings" || true)
  fi
  [ -z "$findings" ] || fail "systemd-analyze verify in the minimal root: $findings"
  echo "$(inroot systemd-analyze security --offline=yes /lib/systemd/system/lantora.service 2>/dev/null | tail -1)"

  # ExecReload as systemd runs it ($$ for $, MAINPID in the environment)
  # signals the main process with nothing but the root's /bin/sh.
  local reload
  reload=$(sed -n 's/^ExecReload=//p' "$mroot/lib/systemd/system/lantora.service" | sed 's/\$\$/$/g')
  got=$(inroot sh -c 'sleep 30 & MAINPID=$!; export MAINPID; eval "$1" || exit 1; wait "$MAINPID"; echo $?' _ "$reload")
  [ "$got" = 138 ] || fail "ExecReload ($reload) did not deliver SIGUSR1: $got"

  # Enabled by the admin, upgraded: the secret and the links stay; removed:
  # the units are masked; purged: links, masks, records and state are gone.
  inroot systemctl enable lantora.service lantora.socket >/dev/null 2>&1 || fail "systemctl enable in the root"
  local before
  before=$(md5sum <"$mroot/etc/lantora/http.secret")
  inroot dpkg -i /tmp/lantora.deb >"$work/dpkg.log" 2>&1 || fail "upgrade:"$'\n'"$(cat "$work/dpkg.log")"
  [ "$before" = "$(md5sum <"$mroot/etc/lantora/http.secret")" ] || fail "the upgrade replaced http.secret"
  [ -L "$mroot/etc/systemd/system/multi-user.target.wants/lantora.service" ] || fail "the upgrade disabled the service"
  inroot dpkg -r lantora >"$work/dpkg.log" 2>&1 || fail "dpkg -r:"$'\n'"$(cat "$work/dpkg.log")"
  [ "$(readlink "$mroot/etc/systemd/system/lantora.service")" = /dev/null ] || fail "removal left the service unmasked"
  inroot dpkg -P lantora >"$work/dpkg.log" 2>&1 || fail "dpkg -P:"$'\n'"$(cat "$work/dpkg.log")"
  local left
  left=$(cd "$mroot" && find etc/systemd var/lib/systemd etc/lantora -name '*lantora*' 2>/dev/null; [ ! -e etc/lantora ] || echo etc/lantora)
  [ -z "$left" ] || fail "purge left:"$'\n'"$left"
  echo "minimal root: installation, upgrade, removal and purge checked"

  booted_root
}

# The service for real: the root booted by systemd-nspawn (sharing the host's
# network, so lantora reaches the stand-in provider and management interface
# of packaging/peers.py on loopback), started, reloaded with a good and a
# broken configuration, and its journal read by priority.
booted_root() {
  command -v systemd-nspawn >/dev/null || { skip "booted root: systemd-nspawn is not installed (systemd-container)"; return 0; }
  command -v nsenter >/dev/null || { skip "booted root: nsenter is not installed"; return 0; }
  inroot dpkg -i /tmp/lantora.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i:"$'\n'"$(cat "$work/dpkg.log")"

  python3 "$src/packaging/peers.py" "$work/ports" &
  local peers=$!
  cleanup+=("kill $peers")
  local i
  for i in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
  local http_port mgmt_port
  read -r http_port mgmt_port <"$work/ports" || fail "packaging/peers.py did not start"
  printf 'client-secret' >"$mroot/etc/lantora/client.secret"
  inroot sh -c 'chown root:lantora /etc/lantora/client.secret && chmod 0640 /etc/lantora/client.secret'
  sed -e "s#^  baseurl: .*#  baseurl: http://127.0.0.1:9000/#" -e 's#^  listen: ":9000"#  listen: "127.0.0.1:0"#' \
    -e "s#^  issuer: .*#  issuer: http://127.0.0.1:$http_port#" \
    -e "s#^  addr: unix:///run/openvpn/server.sock#  addr: tcp://127.0.0.1:$mgmt_port#" \
    "$mroot/etc/lantora/config.yaml" >"$work/config.yaml"
  cat "$work/config.yaml" >"$mroot/etc/lantora/config.yaml"  # keeps root:lantora 0640

  # Bounded, so that a killed test leaves no container running for long.
  timeout 300 systemd-nspawn --register=no --keep-unit -q -D "$mroot" --boot </dev/null >"$work/nspawn.log" 2>&1 &
  nspawn=$!
  init=
  cleanup+=("stop_container")
  # timeout -> systemd-nspawn -> (after its exec) the container's systemd.
  children() { cat /proc/"$1"/task/*/children 2>/dev/null | awk '{print $1}' | head -1; }
  local i inner=
  for i in $(seq 200); do
    inner=$(children "$nspawn")
    [ -n "$inner" ] && init=$(children "$inner")
    [ -n "$init" ] && [ "$(cat /proc/"$init"/comm 2>/dev/null)" = systemd ] && break
    init=
    sleep 0.1
  done
  if [ -z "$init" ]; then skip "booted root: systemd-nspawn could not boot here: $(tail -3 "$work/nspawn.log")"; return 0; fi
  incontainer() { nsenter --target "$init" --all -- "$@"; }
  # Until the container's systemd answers on its bus, then until it booted.
  local state
  for i in $(seq 300); do
    state=$(incontainer systemctl is-system-running 2>&1 || true)
    case "$state" in initializing | starting | running | degraded) break ;; *) sleep 0.1 ;; esac
  done
  state=$(timeout 120 nsenter --target "$init" --all -- systemctl is-system-running --wait 2>&1 || true)
  case "$state" in
    running | degraded) ;;
    *) skip "booted root: the container did not come up ($state)"; return 0 ;;
  esac

  # journal lines of lantora at priority $1 and above, message text only.
  journal() { incontainer journalctl -q -u lantora -p "$1" -o cat --no-pager; }
  wait_journal() {  # priority, text, count
    local n
    for n in $(seq 300); do
      [ "$(journal "$1" | grep -cF -- "$2")" -ge "$3" ] && return 0
      sleep 0.1
    done
    fail "no '$2' ($3 times) in lantora's journal:"$'\n'"$(journal debug)"$'\n'"$(incontainer systemctl status lantora --no-pager 2>&1)"
  }
  incontainer systemctl start lantora.service || fail "systemctl start lantora:"$'\n'"$(journal debug)"
  wait_journal info "lantora started with base url" 1
  incontainer systemctl reload lantora.service || fail "systemctl reload lantora:"$'\n'"$(journal debug)"
  wait_journal info "lantora started with base url" 2
  # journald ranks the lines and keeps its own time stamps.
  journal info | grep -q '^level=INFO msg="lantora started' || fail "journal lines:"$'\n'"$(journal info)"
  ! journal debug | grep -q 'time=' || fail "journal lines repeat the time:"$'\n'"$(journal debug)"
  # A configuration that does not validate: an error journald ranks as such,
  # and the daemon keeps running.
  echo "unknown-section: 1" >>"$mroot/etc/lantora/config.yaml"
  incontainer systemctl reload lantora.service || fail "systemctl reload lantora (broken configuration)"
  wait_journal err "configuration reload failed, keeping current configuration" 1
  journal err | grep -qv 'reload failed' && fail "journalctl -p err shows more than the error:"$'\n'"$(journal err)"
  incontainer systemctl is-active --quiet lantora.service || fail "lantora stopped after the broken reload"
  stop_container
  echo "booted root: start, reload and journal priorities checked"
}

# Powers the container off, or ends it outright (its PID 1, and with it every
# process inside) when that takes longer than 30 s.
nspawn= init=
stop_container() {
  [ -n "$nspawn" ] || return 0
  kill -0 "$nspawn" 2>/dev/null || { nspawn=; return 0; }
  [ -n "$init" ] && nsenter --target "$init" --all -- systemctl poweroff >/dev/null 2>&1
  local i
  for i in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$nspawn" 2>/dev/null; then
    [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
    kill "$nspawn" 2>/dev/null
  fi
  wait "$nspawn" 2>/dev/null
  nspawn=
}

minimal_root
