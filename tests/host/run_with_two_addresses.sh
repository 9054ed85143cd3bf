#!/bin/sh
# Runs a test program where this host's name has two IPv4 addresses: in a network namespace
# of its own (run_in_netns.sh, which also skips where none can be made), and there in mount
# and UTS namespaces with a private hosts file that gives the name an address that no route
# reaches first and a loopback address second. A look-up that sorts by RFC 6724
# (getaddrinfo) puts the reachable one first; the resolver's own order (gethostbyname) keeps
# the file's. SOCKETLIB_EXPECTED_ADDRESSES tells the program the file's order.
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
name=socketlib-two-addresses
printf '127.0.0.1 localhost\n192.0.2.1 %s\n127.0.0.2 %s\n' "$name" "$name" >"$dir/hosts"
printf 'multi on\n' >"$dir/host.conf"
export SOCKETLIB_EXPECTED_ADDRESSES="192.0.2.1 127.0.0.2"

"$here/../udp/run_in_netns.sh" unshare --mount --uts sh -c \
    'mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/host.conf" /etc/host.conf &&
     hostname "$2" && shift 2 && exec "$@"' run_with_two_addresses "$dir" "$name" "$@"
