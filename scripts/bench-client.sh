#!/usr/bin/env bash
# Builds the XML-RPC client benchmark (build-bench/) and times the notifier's call against a
# plain blocking client (the floor), xmlrpc-c's client and Python's client.
#   scripts/bench-client.sh [ROUNDS [CALLS-PER-ROUND]]     (default 9 rounds of 2000 calls)
# Run it on an otherwise idle machine; other load shows up in the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target xmlrpc_client_bench
"$dir/bench/xmlrpc_client/xmlrpc_client_bench" "$@"
