#!/usr/bin/env bash
# Records a link and the traffic that makes it in one network namespace of their own: only lo
# (up, with the multicast range routed to it), tcpdump on lo, then COMMANDS run by bash in the
# same namespace, then the capture is stopped once everything sent is in the file. Nothing
# leaves this machine, and nothing of the machine's own traffic is recorded.
#
#   tools/wireshark/capture.sh OUT.pcap 'COMMANDS'
#
# In COMMANDS, `sockcat` is the one built in build/default/bin (or in $SOCKETLIB_BUILD/bin),
# and `listening PORT` waits, at most 20 s, until a TCP server listens on PORT. The status
# is that of COMMANDS. Needs root, or unprivileged user namespaces.
#
# Sourced (by the dissector's tests), it only defines capture_start and capture_stop.
set -u

# capture_start FILE LOG: tcpdump records lo into FILE, its messages in LOG; returns once it
# captures. Sets capture_pid.
capture_start() {
    tcpdump -i lo -B 262144 -U -Z root -s 0 -w "$1" 2>"$2" &
    capture_pid=$!
    local tries=0
    until grep -q 'listening on' "$2"; do
        kill -0 "$capture_pid" 2>/dev/null || { cat "$2" >&2; return 1; }
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || { echo "capture: tcpdump did not start within 20 s" >&2; return 1; }
        sleep 0.05
    done
}

# capture_stop FILE LOG: a marker datagram goes out last; once tcpdump has written it,
# everything before it is in the file too. Fails when tcpdump lost packets.
capture_stop() {
    local marker="socketlib capture ends $$" tries=0
    printf '%s' "$marker" >/dev/udp/127.0.0.1/9
    until grep -qaF "$marker" "$1"; do
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || { echo "capture: the marker never reached $1" >&2; return 1; }
        sleep 0.05
    done
    kill -INT "$capture_pid"
    wait "$capture_pid" || true
    grep -q '^0 packets dropped by kernel' "$2" || { echo "capture: tcpdump lost packets: $(cat "$2")" >&2; return 1; }
}

[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

die() {
    echo "capture: $*" >&2
    exit 1
}

listening() {
    local tries=0
    until ss -ltnH "sport = :$1" | grep -q .; do
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || { echo "capture: nothing listens on port $1 after 20 s" >&2; return 1; }
        sleep 0.05
    done
}

if [ "${1:-}" != --inside ]; then
    [ $# -eq 2 ] || die "usage: $0 OUT.pcap 'COMMANDS'"
    for tool in tcpdump ss ip unshare; do
        command -v "$tool" >/dev/null || die "needs $tool (tools/install-deps.sh installs it)"
    done
    out=$(realpath -m "$1")
    build=$(realpath -m "${SOCKETLIB_BUILD:-$(dirname "$0")/../../build/default}")
    script=$(realpath "$0")
    if unshare --net true 2>/dev/null; then
        exec unshare --net bash "$script" --inside "$out" "$build" "$2"
    fi
    if unshare --user --map-root-user --net true 2>/dev/null; then
        exec unshare --user --map-root-user --net bash "$script" --inside "$out" "$build" "$2"
    fi
    die "cannot make a network namespace (needs root, or unprivileged user namespaces)"
fi

out=$2
build=$3
commands=$4
ip link set lo up || die "cannot bring lo up"
ip route add 224.0.0.0/4 dev lo || die "cannot route multicast to lo"
[ -x "$build/bin/sockcat" ] && PATH="$build/bin:$PATH"
log=$(mktemp) || die "cannot make a log file"
trap 'rm -f "$log"' EXIT
capture_start "$out" "$log" || die "tcpdump did not start"
bash -c "$(declare -f listening); $commands"
status=$?
capture_stop "$out" "$log" || die "the capture is incomplete"
echo "capture: $out" >&2
exit $status
