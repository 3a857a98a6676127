#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh                 the plain build (build/)
#   scripts/test.sh --sanitize      the ASan+UBSan build (build-asan/)
#   scripts/test.sh --repeat N      the suite up to N times, stopping at the first failure
#   scripts/test.sh --stress        the suite while busy loops keep every CPU loaded, then again
#                                   pinned to one CPU (taskset)
#   scripts/test.sh ... -- ARGS     ARGS go to ctest, e.g. `-- -L unit` or `-- -R Journal`
# A test must hold on any machine, fast or slow, idle or loaded; --repeat and --stress are how
# to find one that does not before a user does.
set -euo pipefail
cd "$(dirname "$0")/.."

build_args=() ctest_args=() repeat=1 stress=false
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: --repeat takes a count" >&2; exit 2; }
      repeat=$2
      shift ;;
    --stress) stress=true ;;
    --) shift; ctest_args=("$@"); break ;;
    *) build_args+=("$1") ;;
  esac
  shift
done

bash scripts/install-deps.sh
bash scripts/build.sh "${build_args[@]}"
dir=build
for arg in "${build_args[@]}"; do [ "$arg" = --sanitize ] && dir=build-asan; done
dir=${BUILD_DIR:-$dir}
cd "$dir"

run_suite() {
  "$@" ctest --output-on-failure -j "$(nproc)" --timeout 600 \
    --repeat "until-fail:$repeat" "${ctest_args[@]}"
}

if ! $stress; then
  run_suite
  exit
fi

# One busy loop per CPU for as long as the first round runs; they end with this script,
# however it ends.
load=()
stop_load() {
  [ ${#load[@]} -eq 0 ] || kill "${load[@]}" 2>/dev/null || true
  [ ${#load[@]} -eq 0 ] || wait "${load[@]}" 2>/dev/null || true
  load=()
}
trap stop_load EXIT INT TERM
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  load+=($!)
done
echo "== every CPU loaded by ${#load[@]} busy loops"
run_suite
stop_load
echo "== pinned to CPU 0"
run_suite taskset -c 0
