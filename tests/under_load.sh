#!/usr/bin/env bash
# Runs the suite of a build tree on a busy machine: one spinner per processor keeps every
# core busy, and ctest runs twice as many tests side by side as there are processors. A test
# that waits on a fixed time, on the wrong condition or with a deadline too short for a
# loaded machine fails here.
#
#   tests/under_load.sh [build-tree] [ctest argument...]
#
# The build tree is build/default unless given; further arguments go to ctest (-L, -R,
# --repeat until-fail:N ...). Each spinner ends by itself after SPIN_SECONDS (1800 unless
# set) and is ended by its pid as soon as the suite is done. The exit status is ctest's.
set -euo pipefail

build="${1:-build/default}"
[ $# -gt 0 ] && shift
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "under_load: $build is not a build tree with tests" >&2
    exit 2
fi

processors="$(nproc)"
jobs=$((2 * processors))
spin_seconds="${SPIN_SECONDS:-1800}"

spinners=()
stop_spinners() {
    if [ ${#spinners[@]} -gt 0 ]; then
        kill "${spinners[@]}" 2>/dev/null || true
        wait "${spinners[@]}" 2>/dev/null || true
    fi
    spinners=()
}
trap stop_spinners EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < processors; ++i)); do
    # timeout bounds the spinner even if this script is killed before it can end it.
    timeout "$spin_seconds" bash -c 'while :; do :; done' &
    spinners+=("$!")
done

echo "under_load: $processors spinners, ctest -j $jobs on $build" \
     "(load $(cut -d' ' -f1-3 /proc/loadavg))"
start=$SECONDS
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" || status=$?
echo "under_load: ctest exited with $status after $((SECONDS - start)) s" \
     "(load $(cut -d' ' -f1-3 /proc/loadavg))"
exit "$status"
