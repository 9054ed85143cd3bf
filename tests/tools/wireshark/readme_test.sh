#!/usr/bin/env bash
# What the README teaches about looking at a link, tried as written.
#
#   readme_test.sh ports README...   every port of the examples (the code lines: sockcat's
#                                    listen, connect and mcast, tcpdump's filters, the
#                                    dissector's port preferences and Decode As, Create and
#                                    Init) is one that no dissector of tshark claims, so that
#                                    the dissector's heuristics find the traffic there
#   readme_test.sh recipe BUILD      the capture recipe, tools/wireshark/capture.sh, records a
#                                    sockcat exchange on the README's framed port, and the
#                                    dissector finds the frame with no preference set
source "$(dirname "$0")/dissector_test_lib.sh"
need tshark
mode=$1
shift

case $mode in
ports)
    tshark -G decodes 2>/dev/null | awk '$1 == "tcp.port" || $1 == "udp.port" { print $2, $1, $3 }' \
        >"$work/claimed"
    [ -s "$work/claimed" ] || fail "tshark -G decodes listed no port"
    for readme; do
        awk '/^```/ { code = !code; next } code || /^    /' "$readme" |
            grep -oE '(port |listen |connect [^ ]+ |mcast [0-9.]+ |_ports:|port==|Create\(|Init\()[0-9]+' |
            grep -oE '[0-9]+$' | sed "s|^|$readme |" >>"$work/ports"
    done
    # A pattern that no longer matches the README's examples would pass the test unseen.
    [ "$(wc -l <"$work/ports")" -ge 10 ] || fail "found only $(wc -l <"$work/ports") example ports: $(cat "$work/ports")"
    bad=0
    while read -r readme port; do
        [ "$port" -ne 0 ] || continue
        if grep -q "^$port " "$work/claimed"; then
            echo "$readme: port $port is claimed ($(grep "^$port " "$work/claimed" | cut -d' ' -f2- | tr '\n' ' '))" >&2
            bad=1
        fi
    done <"$work/ports"
    [ "$bad" -eq 0 ] || fail "the README's examples use ports that other dissectors claim"
    echo "$(sort -u -k2 "$work/ports" | awk '{ print $2 }' | tr '\n' ' ')claimed by no dissector"
    ;;
recipe)
    build=$1
    need tcpdump ss
    SOCKETLIB_BUILD=$build "$(dirname "$0")/../../../tools/wireshark/capture.sh" "$work/link.pcap" '
        sockcat listen 7300 --once > '"$work"'/got.txt &
        listening 7300
        printf "7 68656c6c6f\n" | sockcat connect 127.0.0.1 7300
        wait' || fail "the recipe failed"
    [ "$(cat "$work/got.txt")" = "7 68656c6c6f" ] || fail "the listener printed: $(cat "$work/got.txt")"
    dissect "$work/link.pcap" -Y socketlib -T fields -e socketlib.type -e socketlib.len >"$work/frames"
    [ "$(cat "$work/frames")" = "$(printf '7\t5')" ] || fail "the dissector found: $(cat "$work/frames")"
    echo "the recipe's capture holds the frame, found on port 7300 with no preference"
    ;;
*)
    fail "usage: $0 ports README... | recipe BUILD"
    ;;
esac
