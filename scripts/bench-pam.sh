#!/usr/bin/env bash
# Builds quorvane-pam and its benchmark (build-bench/) and times one verification against
# pamtester under pam_wrapper + pam_matrix.
#   scripts/bench-pam.sh [ROUNDS [RUNS-PER-ROUND]]     (default 9 rounds of 10 runs)
# Run it on an otherwise idle machine; other load shows up in the wall-time ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target pam_bench
"$dir/bench/pam/pam_bench" "$@"
