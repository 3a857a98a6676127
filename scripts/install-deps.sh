#!/usr/bin/env bash
# Installs, as Debian packages, everything the build, the tests and the benchmarks use.
# Only missing packages are installed; a machine that has them all is left untouched.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config git
  # Debian package (dpkg-shlibdeps works out its dependencies)
  dpkg-dev
  # unit tests
  googletest libgtest-dev
  # notifier: libcups and a private scheduler for the tests
  libcups2-dev cups-daemon cups-client cups-ipp-utils
  # PAM authenticator and its test wrappers
  libpam0g-dev libpam-wrapper pamtester
  # name-service query tool's test wrapper
  libnss-wrapper
  # XML-RPC peers for tests and benchmarks
  python3 libxmlrpc-core-c3-dev
  # fuzzing (libFuzzer) and benchmarks
  clang libclang-rt-14-dev hyperfine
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
  policy_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  if ((policy_added)); then rm -f /usr/sbin/policy-rc.d; fi
fi
