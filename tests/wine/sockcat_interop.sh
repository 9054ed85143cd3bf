#!/bin/sh
# sockcat for Windows, under Wine, and sockcat for Linux exchange frames and packets byte for
# byte, in one network namespace of their own (wine_sandbox.sh exec): each listens in turn,
# with --echo, while the other connects, sends messages of every size class and must read
# them back unchanged; with blocking sends, then with send queues.
#
#   sockcat_interop.sh LINUX_SOCKCAT WINDOWS_SOCKCAT TEMPLATE
set -u

die() {
    echo "sockcat_interop: $*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    [ $# -eq 3 ] || die "usage: $0 LINUX_SOCKCAT WINDOWS_SOCKCAT TEMPLATE"
    exec "$(dirname "$0")/wine_sandbox.sh" exec "$3" sh "$0" --inside "$1" "$2"
fi
linux=$2
windows=$3
work=$(mktemp -d) || die "cannot make a scratch directory"
trap 'rm -rf "$work"' EXIT

hex() { head -c "$1" /dev/urandom | od -An -tx1 -v | tr -d ' \n'; }
# Empty, small, one packet's worth, several packets, and a long message.
{
    echo "0 "
    echo "7 $(hex 5)"
    echo "65535 $(hex 2984)"
    echo "300 $(hex 9000)"
    echo "12 $(hex 200000)"
} > "$work/in"
count=$(wc -l < "$work/in")
port=47011

# Waits, at most 20 s, until something listens on the port.
listening() {
    tries=0
    until ss -ltn | grep -q ":$port "; do
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || return 1
        sleep 0.05
    done
}

exchange() {  # LISTENER CONNECTOR FAMILY-OPTION...
    listener=$1
    connector=$2
    shift 2
    options=${*:+ $*}  # the options as a message shows them: none, or a space and their words
    $listener listen "$port" --bind 127.0.0.1 --echo --count "$count" "$@" > "$work/listener" &
    pid=$!
    listening || die "$listener did not listen"
    $connector connect 127.0.0.1 "$port" --count "$count" "$@" < "$work/in" > "$work/out" ||
        die "$connector connect$options failed (status $?)"
    wait "$pid" || die "$listener listen$options failed (status $?)"
    cmp -s "$work/in" "$work/out" || die "$connector$options read back other bytes than it sent"
    cmp -s "$work/in" "$work/listener" || die "$listener$options received other bytes than were sent"
    echo "sockcat_interop: ${listener##*/} listens, ${connector##*/} connects$options: $count messages byte for byte"
    port=$((port + 1))
}

# Blocking sends, then the send queue that the socket's own thread writes (on Windows, as
# write readiness comes through the window poller), with time limits that a healthy link
# never meets. A paced packet echo is still queued when the connector's half-close comes:
# the listener's connection writes it before it closes. $family and $limits are split into
# their words on purpose.
limits="--send-queue 1048576 --send-timeout 30000 --receive-timeout 30000"
for family in "" --packet; do
    exchange "$linux" "wine $windows" $family
    exchange "wine $windows" "$linux" $family
    exchange "$linux" "wine $windows" $family $limits
    exchange "wine $windows" "$linux" $family $limits
done
