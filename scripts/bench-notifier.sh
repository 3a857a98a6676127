#!/usr/bin/env bash
# Builds the notifier and its benchmark (build-bench/) and measures events per second through
# it under a private scheduler (1 printer, then 100), against the floor: the same libcups
# look-ups and one plain blocking call per event, in a loop.
#   scripts/bench-notifier.sh [ROUNDS [EVENTS-PER-ROUND [HISTORY-JOBS]]]   (default 5 100 300)
# As root. Run it on an otherwise idle machine; other load shows up in the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR="${QUORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target notifier_bench
"$dir/bench/notifier/notifier_bench" "$@"
