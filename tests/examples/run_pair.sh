#!/usr/bin/env bash
# Runs an example's two sides as the README runs them: the first (a server, a receiver) in
# the background, and once it has printed its first line, which ends with its port, the
# second, with each argument PORT replaced by that port. Passes when both exit 0; the first
# side must end by itself within a minute of the second.
#
#   run_pair.sh FIRST [ARG...] -- SECOND [ARG...]
set -u
first=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    first+=("$1")
    shift
done
[ $# -gt 1 ] || { echo "usage: run_pair.sh FIRST... -- SECOND..." >&2; exit 2; }
shift

exec 3< <(exec "${first[@]}")
first_pid=$!
if ! IFS= read -r -t 60 -u 3 line; then
    echo "run_pair: no first line from ${first[*]} within 60 s" >&2
    kill "$first_pid" 2>/dev/null
    exit 1
fi
echo "$line"
port=${line##* }
case "$port" in
'' | *[!0-9]*)
    echo "run_pair: the first line does not end with a port" >&2
    kill "$first_pid" 2>/dev/null
    exit 1
    ;;
esac

"${@//PORT/$port}"
second=$?

# The rest of the first side's output, up to its end.
if ! timeout 60 cat <&3; then
    echo "run_pair: ${first[*]} did not end" >&2
    kill "$first_pid" 2>/dev/null
fi
wait "$first_pid"
first_status=$?
echo "run_pair: first side exited $first_status, second side $second"
[ "$first_status" -eq 0 ] && [ "$second" -eq 0 ]
