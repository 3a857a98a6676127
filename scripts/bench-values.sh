#!/usr/bin/env bash
# Builds the value benchmark (build-bench/) and times XmlRpcValue's reader and writer against
# xmlrpc-c on the same generated methodResponse.
#   scripts/bench-values.sh [ROUNDS]     (default 9)
# Run it on an otherwise idle machine; other load shows up in the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target values_bench
"$dir/bench/xmlrpc_values/values_bench" "$@"
