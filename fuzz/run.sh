#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them for SECONDS (default 60).
#
#   fuzz/run.sh [SECONDS]
#
# Environment:
#   FUZZ_BUILD_DIR  build directory (default: build/fuzz under the source tree)
#   FUZZ_TARGETS    targets to run (default: all five)
#   FUZZ_PARALLEL   1: run the targets at the same time, one process each (default: one after
#                   another)
#
# Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it learns in
# <build>/corpus/<target>/, so the seeds in the repository stay as they are. The exit status
# is non-zero when any target finds a crash, a failed check, a leak, a timeout or an input
# that makes it allocate more than 256 MB at once; the input is left in
# <build>/artifacts/<target>/ and the target's log in <build>/logs/<target>.log. Replay one
# with: <build>/bin/<target> <artifact>
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=${FUZZ_TARGETS:-"fuzz_frame_reader fuzz_frame_writer fuzz_packet_stream fuzz_datagram fuzz_message_line"}

# Inputs large enough for a frame several times the reader's first buffer, a few thousand
# replies to the writer's calls, a split message of a dozen packets, a few hundred
# datagrams, a page of message lines.
max_len() {
  case $1 in
    fuzz_frame_reader) echo 65536 ;;
    fuzz_frame_writer) echo 8192 ;;
    fuzz_packet_stream) echo 32768 ;;
    fuzz_datagram) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSOCKETLIB_BUILD_FUZZ=ON -DSOCKETLIB_BUILD_TESTS=OFF -DSOCKETLIB_BUILD_EXAMPLES=OFF \
  -DSOCKETLIB_BUILD_TOOLS=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "$(nproc)"

run_one() {
  local target=$1
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
  "$build/bin/$target" -max_total_time="$seconds" -malloc_limit_mb=256 -rss_limit_mb=2048 \
    -max_len="$(max_len "$target")" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" \
    "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

report() {
  local target=$1 status=$2
  local log=$build/logs/$target.log
  local execs rate
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "$target: ok, ${execs:-?} executions, ${rate:-?}/s"
  else
    echo "$target: FAILED (status $status), see $log" >&2
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" >&2 || true
  fi
}

failed=0
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for target in $targets; do
    run_one "$target" &
    pids[$target]=$!
  done
  for target in $targets; do
    status=0
    wait "${pids[$target]}" || status=$?
    report "$target" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
else
  for target in $targets; do
    status=0
    run_one "$target" || status=$?
    report "$target" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
fi
exit "$failed"
