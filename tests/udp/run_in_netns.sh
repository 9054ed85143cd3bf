#!/bin/sh
# Runs a multicast test program inside a network namespace of its own: loopback up and the
# multicast range routed to it, so that no datagram reaches this machine's own network.
# Where no namespace can be made the test is skipped (exit 77), except under CI (CI=true),
# where that is a failure. Listing the tests needs no namespace.
set -u

case " $* " in
*" --gtest_list_tests "*) exec "$@" ;;
esac

setup='ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"'

unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "run_in_netns: FAILED: $1 (a skip is not allowed under CI)" >&2
        exit 1
    fi
    echo "run_in_netns: SKIPPED: $1" >&2
    exit 77
}

command -v ip >/dev/null 2>&1 || unavailable "the ip command (iproute2) is not installed"
if unshare --net true 2>/dev/null; then
    exec unshare --net sh -c "$setup" run_in_netns "$@"
fi
# Without root, a user namespace may still give the rights that a network namespace needs.
if unshare --user --map-root-user --net true 2>/dev/null; then
    exec unshare --user --map-root-user --net sh -c "$setup" run_in_netns "$@"
fi
unavailable "cannot create a network namespace (needs root, or unprivileged user namespaces)"
