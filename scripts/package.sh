#!/usr/bin/env bash
# Builds the Debian package from a Release tree of its own (build-package/; BUILD_DIR
# overrides it) and prints the package's path. quorvane-pam is installed setuid root for the
# members of group quorvane (-DQUORVANE_PAM_GROUP=... names another one).
#   scripts/package.sh [extra cmake -D options...]
# Install it with `dpkg -i`, remove it with `dpkg -r quorvane-host-helpers`.
# Installs the Debian packages the build needs first, when some are missing (as root), so that
# it is the first command on a new machine just as scripts/demo.sh and scripts/test.sh are.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --package
dir=${BUILD_DIR:-build-package}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DQUORVANE_SANITIZE=OFF -DQUORVANE_BENCH=OFF -DQUORVANE_FUZZ=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" -DQUORVANE_PAM_GROUP=quorvane "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/quorvane-host-helpers_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/quorvane-host-helpers_*.deb
