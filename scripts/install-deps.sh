#!/usr/bin/env bash
# Installs, as Debian packages, everything the build, the tests, the package and the
# benchmarks use, on Debian 12 (bookworm) or 13 (trixie).
#   scripts/install-deps.sh [--package]
# --package installs only what scripts/package.sh needs to build the Debian package, which is
# what a print host that builds its own package wants: no compilers for fuzzing, test peers or
# lint tools.
# Only missing packages are installed; a machine that has them all is left untouched.
set -euo pipefail

only_package=0
case "${1:-}" in
  "") ;;
  --package) only_package=1 ;;
  *)
    echo "usage: $0 [--package]" >&2
    exit 2
    ;;
esac

# The package names below hold on these releases; another release may name things otherwise,
# so it is refused up front rather than half-installed.
supported="Debian 12 (bookworm) and Debian 13 (trixie)"
release=unknown
if [ -r /etc/os-release ]; then
  release=$(. /etc/os-release && echo "${ID:-unknown} ${VERSION_CODENAME:-${VERSION_ID:-}}")
fi
case "$release" in
  "debian bookworm" | "debian trixie") ;;
  *)
    echo "install-deps.sh: this machine is '$release'; the supported releases are" \
      "$supported." >&2
    echo "install-deps.sh: install the packages listed in $0 by hand, if your release" \
      "has them, and build as the README says." >&2
    exit 1
    ;;
esac

# What the programs and their Debian package are built from (scripts/package.sh).
packages=(
  # build
  cmake g++ make pkg-config
  # Debian package: dpkg-shlibdeps works out its dependencies and cpack's DEB generator calls
  # `file`
  dpkg-dev file
  # notifier: libcups and cups-config, which says where the scheduler looks for notifiers;
  # GnuTLS for https to the server, the TLS library libcups itself links
  libcups2-dev libgnutls28-dev
  # PAM authenticator; pam.pc requires audit.pc where PAM is built with audit support
  # (Debian 13)
  libpam0g-dev libaudit-dev
)
# Everything else: the tests, the demo, fuzzing, benchmarks and lint.
((only_package)) || packages+=(
  git
  # the package tests check the package with lintian
  lintian
  # unit tests
  googletest libgtest-dev
  # a private scheduler for the notifier's tests
  cups-daemon cups-client cups-ipp-utils
  # the PAM authenticator's test wrappers
  libpam-wrapper pamtester
  # name-service query tool's test wrapper
  libnss-wrapper
  # XML-RPC peers for tests and benchmarks; openssl makes the tests' certificates
  python3 libxmlrpc-core-c3-dev openssl
  # the doctor's Prometheus output is read back with the Python client's parser
  python3-prometheus-client
  # fuzzing (libFuzzer, from the release's default clang) and benchmarks
  clang libclang-rt-dev hyperfine
  # scripts/lint.sh: the release's default clang-format and clang-tidy (14 on Debian 12, 19 on
  # Debian 13; the repository's settings hold for both)
  clang-format clang-tidy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages need root: run as root or install them first." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The daemon package must not start a system scheduler on this machine.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
