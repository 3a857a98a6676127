#!/usr/bin/env bash
# Builds quorvane-nss and its benchmark (build-bench/) and times it against getent under
# nss_wrapper on a small and a large generated database.
#   scripts/bench-nss.sh [ROUNDS [RUNS-PER-ROUND]]     (default 9 rounds of 10 runs)
# Run it on an otherwise idle machine; other load shows up in the wall-time ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nss_bench
"$dir/bench/nss/nss_bench" "$@"
