#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it the way an
# installation would use it: metadata and conffiles, the file list, the
# binaries and the manual page from the unpacked tree, the annotated example
# configuration accepted by the daemon, and the systemd units verified by
# systemd-analyze (skipped with a message where it is missing).
#   packaging/test.sh <build dir>      exit 77: tools missing (skipped)
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --build "$build" --target lantora lantora-cel lantora_manpage >/dev/null
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/lantora_*.deb)

info=$(dpkg-deb -I "$deb")
for want in "Package: lantora" "Section: net" "libssl3" "libc6" "adduser" "ca-certificates" "Recommends: openvpn (>= 2.6)"; do
  grep -qF -- "$want" <<<"$info" || fail "control lacks '$want':"$'\n'"$info"
done
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/lantora/config.yaml ||
  fail "/etc/lantora/config.yaml is no conffile"

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./usr/sbin/lantora" "-rwxr-xr-x ./usr/bin/lantora-cel" \
  "-rw-r--r-- ./etc/lantora/config.yaml" "-rw-r--r-- ./lib/systemd/system/lantora.service" \
  "-rw-r--r-- ./lib/systemd/system/lantora.socket" "-rw-r--r-- ./usr/lib/sysusers.d/lantora.conf" \
  "-rw-r--r-- ./usr/share/man/man8/lantora.8.gz" "-rw-r--r-- ./usr/share/doc/lantora/operator-guide.md"; do
  grep -qxF -- "$want" <<<"$contents" || fail "package lacks '$want':"$'\n'"$contents"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
# Maintainer scripts: valid POSIX shell (and clean by shellcheck, where present).
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$work/$script"
  sh -n "$work/$script" || fail "$script does not parse"
  if command -v shellcheck >/dev/null; then shellcheck -s sh "$work/$script" || fail "shellcheck $script"; fi
done
grep -q '^u lantora ' "$root/usr/lib/sysusers.d/lantora.conf" || fail "sysusers.d has no lantora user"

# The maintainer scripts for real, against a copy of /etc mounted over /etc in
# a private mount namespace (the host's users and files stay untouched):
# installation makes the user, the permissions and a 32-character
# http.secret; an upgrade keeps the secret; a purge removes it.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  cp -a /etc "$work/etc-copy"
  cp -a "$root/etc/lantora" "$work/etc-copy/"
  scripts=$(
    cat <<SH
set -e
mount --bind "$work/etc-copy" /etc
sh "$work/postinst" configure ''
getent passwd lantora | cut -d: -f1,7
stat -c '%n %U:%G %a' /etc/lantora /etc/lantora/config.yaml /etc/lantora/http.secret
wc -c </etc/lantora/http.secret
before=\$(md5sum </etc/lantora/http.secret)
sh "$work/postinst" configure 0.1.0
[ "\$before" = "\$(md5sum </etc/lantora/http.secret)" ] && echo "secret kept on upgrade"
rm /etc/lantora/config.yaml  # dpkg removes conffiles before postrm purge
sh "$work/postrm" purge
[ ! -e /etc/lantora ] && echo "purged"
SH
  )
  got=$(unshare -m sh -c "$scripts" 2>&1) || fail "maintainer scripts: $got"
  want="lantora:/usr/sbin/nologin
/etc/lantora root:lantora 750
/etc/lantora/config.yaml root:lantora 640
/etc/lantora/http.secret root:lantora 640
32
secret kept on upgrade
purged"
  [ "$got" = "$want" ] || fail "maintainer scripts gave:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"
else
  echo "SKIP (step): maintainer scripts not run (needs root and unshare)"
fi

"$root/usr/sbin/lantora" --version | grep -q '^version: ' || fail "lantora --version"
[ "$(echo '{"user":{"groups":["vpn"]}}' | "$root/usr/bin/lantora-cel" --input=- '"vpn" in user.groups')" = true ] ||
  fail "lantora-cel"

# The manual page renders without warnings and lists every option of --help.
zcat "$root/usr/share/man/man8/lantora.8.gz" >"$work/lantora.8"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$work/lantora.8" 2>&1) || true
  [ -z "$warnings" ] || fail "lantora.8: $warnings"
fi
"$root/usr/sbin/lantora" --help | sed -n 's/^  --\([^ ]*\).*/\1/p' >"$work/options"
[ "$(wc -l <"$work/options")" -gt 40 ] || fail "--help lists too few options"
while read -r opt; do
  grep -qF -- "\\fB\\-\\-${opt//-/\\-}\\fR" "$work/lantora.8" || fail "lantora.8 lacks --$opt"
done <"$work/options"

# Every OpenVPN directive that the documents, the manual page and the example
# configuration name is one that Debian's OpenVPN accepts: listed by --help, or
# (options only pushed to clients are not listed) not refused as unrecognised
# by --config, bare or with one argument.
if command -v openvpn >/dev/null; then
  { openvpn --help || true; } | sed -n 's/^--\([a-z0-9-]*\).*/\1/p' | sort -u >"$work/openvpn-options"
  src=$(dirname "$0")/..
  python3 "$src/packaging/openvpn-directives.py" "$src"/README.md "$src"/docs/*.md \
    "$root/etc/lantora/config.yaml" "$work/lantora.8" >"$work/directives"
  grep -q '^management-client-auth ' "$work/directives" || fail "no directives found in the documents"
  while read -r directive files; do
    grep -qxF -- "$directive" "$work/openvpn-options" && continue
    known=
    for arg in "" " x"; do
      printf '%s%s\n' "$directive" "$arg" >"$work/directive.conf"
      { openvpn --config "$work/directive.conf" 2>&1 || true; } | grep -q 'Unrecognized option' || known=1
    done
    [ -n "$known" ] || fail "'$directive' ($files) is no option of $(openvpn --version | head -1 | cut -d' ' -f1-2)"
  done <"$work/directives"
else
  echo "SKIP (step): openvpn is not installed; directives in the documents not checked"
fi

# The example configuration, with its secret files in place, passes parsing
# and validation: the daemon gets as far as asking the (unreachable) issuer.
etc=$work/etc
mkdir "$etc"
sed "s#/etc/lantora/#$etc/#g" "$root/etc/lantora/config.yaml" >"$etc/config.yaml"
printf '%s' 0123456789abcdef0123456789abcdef >"$etc/http.secret"
printf '%s' client-secret >"$etc/client.secret"
set +e
(cd "$work" && LANTORA_OAUTH2_ISSUER=http://127.0.0.1:1 LANTORA_HTTP_LISTEN=127.0.0.1:0 \
  timeout 60 "$root/usr/sbin/lantora" --config "$etc/config.yaml" >"$work/daemon.log" 2>&1)
rc=$?
set -e
if ! grep -q 'discover oidc auto configuration' "$work/daemon.log" || [ $rc != 1 ]; then
  fail "example configuration (exit $rc):"$'\n'"$(cat "$work/daemon.log")"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP (step): systemd-analyze is not installed; units not verified"
  exit 0
fi
# verify wants the ExecStart binary to exist: point it into the unpacked tree.
units=$work/units
mkdir "$units"
sed "s#/usr/sbin/lantora#$root/usr/sbin/lantora#" "$root/lib/systemd/system/lantora.service" >"$units/lantora.service"
cp "$root/lib/systemd/system/lantora.socket" "$units/"
# verify exits 0 on unknown keys and unparsable values: any output is a finding.
findings=$(MANPATH=$root/usr/share/man systemd-analyze verify "$units/lantora.service" "$units/lantora.socket" 2>&1) ||
  fail "systemd-analyze verify: $findings"
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"
exposure=$(systemd-analyze security --offline=yes "$units/lantora.service" 2>/dev/null | tail -1)
echo "$exposure"
grep -q 'exposure level for lantora.service: [0-2]\.[0-9] OK' <<<"$exposure" || fail "service hardening: $exposure"
echo "package $(basename "$deb") checked"
