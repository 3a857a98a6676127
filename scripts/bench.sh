#!/usr/bin/env bash
# Runs the benchmarks one after the other: all of them, or those named.
#   scripts/bench.sh [values client notifier nss pam]
# Each prints its own figures and ratios against a peer or floor measured in the same run
# (see scripts/bench-NAME.sh for its options). Run on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
names=("$@")
((${#names[@]})) || names=(values client notifier nss pam)
for name in "${names[@]}"; do
  if [ ! -f "scripts/bench-$name.sh" ]; then
    echo "bench.sh: no benchmark named '$name'" >&2
    exit 2
  fi
  echo "== $name"
  bash "scripts/bench-$name.sh"
done
