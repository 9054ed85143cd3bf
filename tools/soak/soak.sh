#!/bin/sh
# Runs socksoak for a bounded time (10 minutes unless --minutes says otherwise) inside a
# network namespace of its own, with loopback up and the multicast range routed to it, so
# that nothing it sends leaves this machine's loopback. Needs root or unprivileged user
# namespaces, and iproute2. Not run by CI.
#
#   tools/soak/soak.sh [--minutes N] [--build DIR] [socksoak options...]
#
# DIR is the build directory that holds bin/socksoak (build/default by default).
set -eu

minutes=10
build="$(dirname "$0")/../../build/default"
while [ $# -gt 0 ]; do
    case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) break ;;
    esac
done
case "$minutes" in
'' | *[!0-9]*) echo "soak.sh: --minutes takes a whole number" >&2; exit 2 ;;
esac
soak="$build/bin/socksoak"
[ -x "$soak" ] || { echo "soak.sh: $soak not found (build the project, or give --build DIR)" >&2; exit 2; }
command -v ip >/dev/null 2>&1 || { echo "soak.sh: the ip command (iproute2) is needed" >&2; exit 2; }

seconds=$((minutes * 60))
# The soak ends by itself; the time-out only bounds a hang, with room for the last echoes.
limit=$((seconds + 600))
setup='ip link set lo up && ip route add 224.0.0.0/4 dev lo && ulimit -n "$(ulimit -Hn)" && exec "$@"'
if unshare --net true 2>/dev/null; then
    namespace="unshare --net"
elif unshare --user --map-root-user --net true 2>/dev/null; then
    namespace="unshare --user --map-root-user --net"
else
    echo "soak.sh: cannot create a network namespace (needs root, or unprivileged user namespaces)" >&2
    exit 2
fi
# $namespace is split into its words on purpose; the remaining arguments go to socksoak.
exec timeout "$limit" $namespace sh -c "$setup" soak "$soak" --seconds "$seconds" "$@"
