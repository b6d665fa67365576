#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it the way an
# installation would use it: metadata and conffiles, the file list, lintian,
# the binaries and the manual pages from the unpacked tree, the OpenVPN
# directives the documents name, the annotated example configuration accepted
# by the daemon, the version of a tagged tree; then, in a minimal Debian root
# of its own (debootstrap --variant=minbase, cached in <build dir>), the
# maintainer scripts through installation, upgrade, removal and purge and the
# systemd units; and, where systemd-nspawn can boot that root, the service
# started, reloaded and ranked by journald. Steps whose tools or rights are
# missing are skipped with the reason.
#   packaging/test.sh <build dir>      exit 77: tools missing (skipped)
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
done

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c" || true; done; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP (step): $*"; }

cmake --build "$build" --target lantora_package >/dev/null
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/lantora_*.deb)

info=$(dpkg-deb -I "$deb")
for want in "Package: lantora" "Section: net" "libssl3" "libc6" "adduser" "ca-certificates" \
  "init-system-helpers" "Recommends: openvpn (>= 2.6)"; do
  grep -qF -- "$want" <<<"$info" || fail "control lacks '$want':"$'\n'"$info"
done
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -qE '^[^<]+ <[^@ ]+@[^@ ]+\.[a-z]+>$' <<<"$maintainer" && ! grep -qE '@localhost|root@' <<<"$maintainer" ||
  fail "Maintainer is no person's or team's address: $maintainer"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/lantora/config.yaml ||
  fail "/etc/lantora/config.yaml is no conffile"

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for want in "-rwxr-xr-x ./usr/sbin/lantora" "-rwxr-xr-x ./usr/bin/lantora-cel" \
  "-rw-r--r-- ./etc/lantora/config.yaml" "-rw-r--r-- ./lib/systemd/system/lantora.service" \
  "-rw-r--r-- ./lib/systemd/system/lantora.socket" "-rw-r--r-- ./usr/lib/sysusers.d/lantora.conf" \
  "-rw-r--r-- ./usr/share/man/man8/lantora.8.gz" "-rw-r--r-- ./usr/share/man/man1/lantora-cel.1.gz" \
  "-rw-r--r-- ./usr/share/doc/lantora/operator-guide.md" "-rw-r--r-- ./usr/share/doc/lantora/copyright" \
  "-rw-r--r-- ./usr/share/doc/lantora/changelog.gz" "drwxr-xr-x ./etc/lantora/client-config/" \
  "-rw-r--r-- ./usr/share/doc/lantora/monitoring/lantora-alerts.yaml" \
  "-rw-r--r-- ./usr/share/doc/lantora/monitoring/lantora-dashboard.json"; do
  grep -qxF -- "$want" <<<"$contents" || fail "package lacks '$want':"$'\n'"$contents"
done

# lintian: no error; each warning that remains is one of these, for the
# reason given (none at the moment). Informational tags are not listed.
explained_warnings=(
)
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
  grep -v 'running with root privileges' "$work/lintian" >"$work/lintian.tags" || true
  if grep -q '^E: ' "$work/lintian.tags"; then fail "lintian errors:"$'\n'"$(cat "$work/lintian.tags")"; fi
  while read -r line; do
    tag=$(awk '{print $3}' <<<"$line")
    printf '%s\n' "${explained_warnings[@]}" | grep -qx -- "$tag" || fail "lintian warning without a reason: $line"
  done < <(grep '^W: ' "$work/lintian.tags" || true)
else
  skip "lintian is not installed"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
# Maintainer scripts: valid POSIX shell (and clean by shellcheck, where present).
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$work/$script"
  sh -n "$work/$script" || fail "$script does not parse"
  if command -v shellcheck >/dev/null; then shellcheck -s sh "$work/$script" || fail "shellcheck $script"; fi
done
grep -q '^u lantora ' "$root/usr/lib/sysusers.d/lantora.conf" || fail "sysusers.d has no lantora user"

# A tree whose HEAD carries a release tag builds as that version with its
# commit (cmake/Version.cmake, which the build and the package use), and any
# other tree as "dev".
if command -v git >/dev/null; then
  tagged=$work/tagged
  git init -q "$tagged"
  git -C "$tagged" -c user.name=t -c user.email=t@example.org commit -q --allow-empty -m release
  [ "$(cmake -DSOURCE="$tagged" -P "$src/cmake/Version.cmake" 2>&1 | head -1)" = "version=" ] ||
    fail "an untagged tree has a version"
  git -C "$tagged" tag v1.2.3
  got=$(cmake -DSOURCE="$tagged" -P "$src/cmake/Version.cmake" 2>&1)
  want_commit=$(git -C "$tagged" rev-parse --short=12 HEAD)
  grep -qx "version=1.2.3" <<<"$got" && grep -qx "commit=$want_commit" <<<"$got" ||
    fail "the tagged tree gave:"$'\n'"$got"
else
  skip "git is not installed; version of a tagged tree not checked"
fi
version_out=$("$root/usr/sbin/lantora" --version)
grep -q '^version: ' <<<"$version_out" || fail "lantora --version"
if [ "$(dpkg-deb -f "$deb" Version)" != "$(grep -o '([^)]*)' <(zcat "$root/usr/share/doc/lantora/changelog.gz") | head -1 | tr -d '()')" ]; then
  fail "the changelog's version is not the package's"
fi

[ "$(echo '{"user":{"groups":["vpn"]}}' | "$root/usr/bin/lantora-cel" --input=- '"vpn" in user.groups')" = true ] ||
  fail "lantora-cel"

# The manual page renders without warnings and lists every option of --help.
zcat "$root/usr/share/man/man8/lantora.8.gz" >"$work/lantora.8"
zcat "$root/usr/share/man/man1/lantora-cel.1.gz" >"$work/lantora-cel.1"
if command -v groff >/dev/null; then
  for page in lantora.8 lantora-cel.1; do
    warnings=$(groff -man -ww -z "$work/$page" 2>&1) || true
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
fi
for opt in --type= --input=; do
  grep -qF -- "\\fB${opt//-/\\-}" "$work/lantora-cel.1" || fail "lantora-cel.1 lacks $opt"
done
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
  skip "openvpn is not installed; directives in the documents not checked"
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
# Its commented client-config example is complete: uncommented, it validates
# too (the expression it needs included).
mkdir "$etc/client-config"
awk '/^  # client-config:/ {print "  client-config:"; on=1; next}
  on && /^  #   / {sub(/^  # /, "  "); print; next} {on=0; print}' "$etc/config.yaml" >"$etc/client-config.yaml"
grep -q '^  client-config:' "$etc/client-config.yaml" || fail "no client-config example in the configuration"
set +e
(cd "$work" && LANTORA_OAUTH2_ISSUER=http://127.0.0.1:1 LANTORA_HTTP_LISTEN=127.0.0.1:0 \
  timeout 60 "$root/usr/sbin/lantora" --config "$etc/client-config.yaml" >"$work/daemon.log" 2>&1)
rc=$?
set -e
if ! grep -q 'discover oidc auto configuration' "$work/daemon.log" || [ $rc != 1 ]; then
  fail "the client-config example (exit $rc):"$'\n'"$(cat "$work/daemon.log")"
fi

. "$src/packaging/minimal-root.sh"
echo "package $(basename "$deb") checked"
