#!/usr/bin/env bash
# Installs every Debian package that building, running and testing lantora needs.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config clang-format clang clang-tidy-19
  clang-19 libclang-rt-19-dev  # libFuzzer for the short fuzz runs
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libyaml-cpp-dev libre2-dev libssl-dev libcurl4-openssl-dev libfmt-dev
  libnghttp2-dev libgoogle-perftools-dev
  libhiredis-dev  # the Redis protocol reader and command formatting
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus  # promtool checks the /metrics exposition and the alert rules
  python3-jsonschema  # the Grafana dashboard's schema check
  # real peers used by the integration tests
  openvpn iproute2 chromium
  # LemonLDAP::NG, the second real OpenID provider: its portal under its
  # FastCGI server behind nginx, and the Perl modules its OpenID Connect
  # issuer and login page load (Debian has them as recommendations only)
  lemonldap-ng lemonldap-ng-fastcgi-server nginx libstring-random-perl
  libcrypt-openssl-bignum-perl libgd-securityimage-perl libimage-magick-perl
  redis-server redis-sentinel redis-tools  # the Redis client's tests and benchmark
  # the Debian package and its test (cpack -G DEB, dpkg-shlibdeps, manual page
  # and script checks, systemd-analyze), and scripts/demo.sh
  dpkg-dev groff-base shellcheck systemd curl
  # CaseFolding.txt, for the case-folding table and its test
  unicode-data
  dpkg-dev groff-base shellcheck systemd curl lintian git
  # a minimal Debian root for the package test, and booting it
  debootstrap systemd-container
)

# Node.js with npm drives the browser test; machines that already carry a
# Node.js of their own (with npm inside) keep it, since Debian's npm conflicts.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
