#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (ASan+UBSan) in build-fuzz/ and runs one.
#   scripts/fuzz.sh                  lists the targets (only they go to stdout)
#   scripts/fuzz.sh NAME [SECONDS [LIBFUZZER OPTIONS...]]
#                                    fuzzes NAME (default 60 s) starting from its corpus, with
#                                    inputs up to 1 MiB; new inputs go to build-fuzz/corpus-NAME,
#                                    crashes to build-fuzz/crashes-NAME/. What the target writes
#                                    to stdout and stderr is dropped; libFuzzer's and the
#                                    sanitizers' reports are not.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUORVANE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >&2
if [ $# -eq 0 ]; then
  find build-fuzz -maxdepth 3 -name '*_fuzzer' -type f -printf '%f\n' | sed 's/_fuzzer$//'
  exit 0
fi
name=$1 seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
bin=$(find build-fuzz -name "${name}_fuzzer" -type f | head -n 1)
seed=$(find . -path "*/fuzz/corpus/${name}" -type d -not -path './build*' | head -n 1)
mkdir -p "build-fuzz/corpus-$name" "build-fuzz/crashes-$name"
"$bin" -max_total_time="$seconds" -max_len=1048576 -close_fd_mask=3 -print_final_stats=1 \
  -artifact_prefix="build-fuzz/crashes-$name/" "$@" "build-fuzz/corpus-$name" "$seed"
