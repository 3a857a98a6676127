#!/usr/bin/env bash
# Builds the notifier and its benchmark (build-bench/) and measures events per second through
# it under a private scheduler (1 printer with 10 jobs of history, 100 with 500, 500 with
# 1,000), against the floor: the same two targeted scheduler requests and one plain blocking
# call per event, in a loop.
#   scripts/bench-notifier.sh [ROUNDS [EVENTS-PER-ROUND]]          (default 7 300)
#   scripts/bench-notifier.sh queue [ROUNDS [EVENTS-PER-ROUND]]    the delivery queue's figures
#                                                                  alone (taking, draining)
#   scripts/bench-notifier.sh burst ["SUBMITTERS..." [JOBS]]       (default "1 2 4 8" 300)
#   scripts/bench-notifier.sh lookups [ROUNDS]                     the look-ups' figures alone
#                                                                  (default 5)
# The burst mode has parallel submitters push jobs through a scheduler running the notifier
# and reports jobs/s and whether any event was dropped.
# The queue's figures end with the drain of a 10,000-event backlog over TLS (quorvanes://)
# against the same drain over plain HTTP: to a server that keeps the connection (seen 11,724
# against 7,387 events/s, 1.57x; goal at least 0.6x), and to one that closes after every answer,
# a resumed handshake per call (1,404 events/s, 0.19x).
# They end with the look-ups: the scheduler's CPU per job, queued against plain, over the
# events of 1,000 jobs (seen 0.02x; 0.56x when the queue asked once per event), and a burst of
# 152 jobs into a scheduler that keeps 100 (seen at most 22 jobs behind and no job-completed
# without its completion time; 126 behind and 30 without before).
# As root. Run it on an otherwise idle machine; other load shows up in the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BENCH=ON \
  -DBUILD_TESTING=OFF -DQUORVANE_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target notifier_bench
"$dir/bench/notifier/notifier_bench" "$@"
