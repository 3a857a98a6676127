#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [--sanitize] [--bench] [--fuzz] [extra cmake -D options...]
# The tree is build/ (build-asan/ with --sanitize); BUILD_DIR overrides it.
# QUORVANE_WERROR=ON in the environment makes warnings errors (CI does that): a user's newer
# compiler may bring new warnings, which must not stop the build.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF bench=OFF fuzz=OFF dir=build extra=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=ON dir=build-asan ;;
    --bench) bench=ON ;;
    --fuzz) fuzz=ON ;;
    *) extra+=("$arg") ;;
  esac
done
dir=${BUILD_DIR:-$dir}

cmake -S . -B "$dir" -DQUORVANE_SANITIZE="$sanitize" -DQUORVANE_BENCH="$bench" \
  -DQUORVANE_FUZZ="$fuzz" -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
