#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh              the plain build (build/)
#   scripts/test.sh --sanitize   the ASan+UBSan build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh "$@"
dir=build
for arg in "$@"; do [ "$arg" = --sanitize ] && dir=build-asan; done
dir=${BUILD_DIR:-$dir}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600
