#!/usr/bin/env bash
# Records sockcat traffic with tcpdump on lo, inside the network namespace that
# run_in_netns.sh made for this test, and checks that the dissector gives back every
# message and every packet exactly as sent.
#
# Usage: live_capture_test.sh KIND SOCKCAT
#   KIND: framed-tcp, packet-tcp, framed-mcast or packet-mcast
kind=$1
sockcat=$(realpath "$2")
source "$(dirname "$0")/dissector_test_lib.sh"
need tshark tcpdump getent od timeout

# The capture itself is the recipe's own, tools/wireshark/capture.sh.
source "$(dirname "$0")/../../../tools/wireshark/capture.sh"
start_capture() {
    capture_start "$work/cap.pcap" "$work/tcpdump.err" || fail "tcpdump did not start"
    started+=("$capture_pid")
}
stop_capture() {
    capture_stop "$work/cap.pcap" "$work/tcpdump.err" || fail "the capture is incomplete"
}

# SOCKETLIB_KEEP_CAPTURE=FILE keeps a copy of the capture (tools/wireshark/screenshot.sh
# takes its picture from one).
keep_capture() {
    if [ -n "${SOCKETLIB_KEEP_CAPTURE:-}" ]; then cp "$work/cap.pcap" "$SOCKETLIB_KEEP_CAPTURE"; fi
}

# start_sockcat NAME ARGS...: sockcat in the background, its output in NAME.out and NAME.err.
start_sockcat() {
    local name=$1
    shift
    timeout 60 "$sockcat" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    started+=($!)
    last_pid=$!
}

# The messages, one "TYPE HEX" line each ("TYPE @FILE" for a file in the work folder), as
# sockcat's input lines and as the lines it prints on receipt.
write_messages() {
    : >"$work/input"
    : >"$work/received.expected"
    local type hex
    while read -r type hex; do
        echo "$type $hex" >>"$work/input"
        if [ "${hex:0:1}" = @ ]; then
            { printf '%s ' "$type"; od -An -v -tx1 "$work/${hex:1}" | tr -d ' \n'; echo; } >>"$work/received.expected"
        else
            echo "$type $hex" >>"$work/received.expected"
        fi
    done
}

# The packets that the library's cutting rule makes of each message, as the dissector shows
# them: tag split type count index len sender bytes.
expected_packets() {
    local tag=$1 sender=$2 sender_hex
    sender_hex=$(ip_hex "$sender")
    local type hex len full rem count i
    while read -r type hex; do
        len=$((${#hex} / 2))
        full=$((len / 2984))
        rem=$((len % 2984))
        count=$((full + (rem > 0 ? 1 : 0)))
        if [ "$full" -eq 0 ]; then
            echo "$tag 0 $type 1 1 $len $sender $(packet "$tag" 0 "$type" 1 1 "$hex" "" "$sender_hex")"
            continue
        fi
        for ((i = 1; i <= count; i++)); do
            local part=${hex:$(((i - 1) * 5968)):5968}
            echo "$tag 1 $type $count $i $((${#part} / 2)) $sender $(packet "$tag" 1 "$type" "$count" "$i" "$part" "" "$sender_hex")"
        done
    done <"$work/received.expected"
}

# The address that the library puts in every packet: the first IPv4 address of the host's name.
# (getent ahostsv4 would ask for a configured address, which a namespace with only lo lacks.)
local_address() {
    getent hosts "$(hostname)" | awk '$1 ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ { print $1; exit }' | grep . ||
        fail "the host's name has no IPv4 address"
}

packet_fields=(-e socketlib.tag -e socketlib.split -e socketlib.type -e socketlib.count -e socketlib.index
    -e socketlib.len -e socketlib.sender -e socketlib.packet)

# check_split_messages CAPTURE OPTIONS...: every split message reassembled, complete and
# delivered, and each of its packets linked to the message's first and last packets.
check_split_messages() {
    local cap=$1
    shift
    awk '{ if (length($2) >= 2 * 2984) print length($2) / 2, 1, 1, $2 }' \
        "$work/received.expected" >"$work/messages.expected"
    dissect "$cap" -2 "$@" -Y socketlib.msg.len -T fields -e socketlib.msg.len -e socketlib.msg.complete \
        -e socketlib.msg.delivered -e socketlib.msg.data | pdus >"$work/messages.got"
    expect_same "split messages" "$work/messages.expected" "$work/messages.got"
    dissect "$cap" -2 "$@" -Y socketlib.packet -T fields -e frame.number -e socketlib.split -e socketlib.index \
        -e socketlib.count -e socketlib.msg.first -e socketlib.msg.last >"$work/links"
    awk -F'\t' '{ n = split($2, split_, ","); split($3, index_, ","); split($4, count_, ",")
                  split($5, first_, ","); split($6, last_, ","); k = 0
                  for (i = 1; i <= n; i++) {
                      if (split_[i] != 1) continue
                      k++; p++
                      if (index_[i] == 1) first = $1
                      owner[p] = first; shown_first[p] = first_[k]; shown_last[p] = last_[k]
                      if (index_[i] == count_[i]) last[first] = $1 } }
         END { for (i = 1; i <= p; i++)
                   if (shown_first[i] != owner[i] || shown_last[i] != last[owner[i]]) bad = 1
               exit bad || p == 0 }' "$work/links" || { cat "$work/links" >&2; fail "split message links"; }
}

case $kind in
framed-tcp)
    # Small receive windows cut frames at any byte, and a large send buffer keeps bytes
    # queued behind the 5 MiB frame, so that the frames after it share segments.
    sysctl -q -w net.ipv4.tcp_rmem="4096 8192 8192" net.ipv4.tcp_wmem="4096 4194304 4194304" ||
        skip "cannot set the TCP buffer sizes of the namespace"
    head -c $((5 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
    write_messages <<EOF
7 68656c6c6f
3
9 @big.bin
10 0102
11
12 ff
13 $(pattern 3000)
EOF
    start_capture
    start_sockcat server listen 0 --bind 127.0.0.1 --count 7
    server=$last_pid
    wait_for 20 grep -q 'listening on' "$work/server.err"
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err")
    (cd "$work" && timeout 60 "$sockcat" connect 127.0.0.1 "$port" <input >client.out 2>client.err) ||
        fail "sockcat connect: $(cat "$work/client.err")"
    wait "$server" || fail "sockcat listen: $(cat "$work/server.err")"
    stop_capture
    keep_capture
    expect_same "messages received" "$work/received.expected" "$work/server.out"

    prefs=(-o "socketlib.tcp_framed_ports:$port")
    frames_of <"$work/received.expected" >"$work/frames.expected"
    dissect "$work/cap.pcap" "${prefs[@]}" -Y socketlib.frame -T fields -e socketlib.type -e socketlib.len \
        -e socketlib.magic -e socketlib.frame -e tcp.segment.count -e _ws.col.Info >"$work/frames"
    cut -f1-4 "$work/frames" | pdus >"$work/frames.got"
    expect_same "frames" "$work/frames.expected" "$work/frames.got"
    # The capture holds what the test is about: frames that share a segment and frames over
    # many segments.
    grep -q $'^7\t.*\tframe type=7 len=5$' "$work/frames" || fail "no info line 'frame type=7 len=5'"
    awk -F'\t' '$1 ~ /,/ { shared = 1 } $5 > 1 { spread = 1 } END { exit !(shared && spread) }' \
        "$work/frames" || fail "no coalesced or no spread frames in the capture"
    no_dissector_errors "$work/cap.pcap" "${prefs[@]}"
    ;;

packet-tcp)
    write_messages <<EOF
7 $(pattern 6000)
3
5 68656c6c6f
8 $(pattern 2984 7)
EOF
    start_capture
    start_sockcat server --packet listen 0 --bind 127.0.0.1 --count 4
    server=$last_pid
    wait_for 20 grep -q 'listening on' "$work/server.err"
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err")
    timeout 60 "$sockcat" --packet connect 127.0.0.1 "$port" <"$work/input" >"$work/client.out" \
        2>"$work/client.err" || fail "sockcat connect: $(cat "$work/client.err")"
    wait "$server" || fail "sockcat listen: $(cat "$work/server.err")"
    stop_capture
    keep_capture
    expect_same "messages received" "$work/received.expected" "$work/server.out"

    sender=$(local_address)
    # Decode As, this time.
    prefs=(-d "tcp.port==$port,socketlib_packet")
    expected_packets 34 "$sender" >"$work/packets.expected"
    dissect "$work/cap.pcap" "${prefs[@]}" -Y socketlib.packet -T fields "${packet_fields[@]}" |
        pdus >"$work/packets.got"
    expect_same "packets" "$work/packets.expected" "$work/packets.got"
    dissect "$work/cap.pcap" "${prefs[@]}" -Y socketlib.packet -T fields -e _ws.col.Info |
        grep -qF "packet 2/3 type=7 len=2984 from $sender" || fail "no info 'packet 2/3 type=7 len=2984 from $sender'"
    check_split_messages "$work/cap.pcap" "${prefs[@]}"
    no_dissector_errors "$work/cap.pcap" "${prefs[@]}"
    ;;

framed-mcast | packet-mcast)
    group=239.$((RANDOM % 256)).$((RANDOM % 256)).$((1 + RANDOM % 254))
    port=$((20000 + RANDOM % 20000))
    if [ "$kind" = framed-mcast ]; then
        flag=()
        write_messages <<EOF
7 68656c6c6f
3
9 $(pattern 4000)
12 $(pattern 60000 5)
EOF
    else
        flag=(--packet)
        write_messages <<EOF
7 $(pattern 6000)
3
5 68656c6c6f
EOF
    fi
    count=$(wc -l <"$work/input")
    start_capture
    start_sockcat receiver mcast "$group" "$port" --mode recv --iface 127.0.0.1 --count "$count" "${flag[@]}"
    receiver=$last_pid
    wait_for 20 grep -q 'joined' "$work/receiver.err"
    timeout 60 "$sockcat" mcast "$group" "$port" --mode send --iface 127.0.0.1 "${flag[@]}" \
        <"$work/input" >/dev/null 2>"$work/sender.err" || fail "sockcat mcast send: $(cat "$work/sender.err")"
    wait "$receiver" || fail "sockcat mcast recv: $(cat "$work/receiver.err")"
    stop_capture
    keep_capture
    expect_same "messages received" "$work/received.expected" "$work/receiver.out"

    # No preference: the multicast heuristic finds the group by itself.
    if [ "$kind" = framed-mcast ]; then
        # A header datagram, then the message datagram (none for an empty message).
        while read -r type hex; do
            len=$((${#hex} / 2))
            if [ "$len" -gt 0 ]; then echo "$type $len 0x0322 "; fi
            echo "$type $len 0x0322 $hex"
        done <"$work/received.expected" >"$work/datagrams.expected"
        dissect "$work/cap.pcap" -2 -Y socketlib -T fields -e socketlib.type -e socketlib.len -e socketlib.magic \
            -e socketlib.data | tr '\t' ' ' >"$work/datagrams.got"
        expect_same "datagrams" "$work/datagrams.expected" "$work/datagrams.got"
        # Each message datagram and its header datagram name each other.
        dissect "$work/cap.pcap" -2 -Y socketlib -T fields -e frame.number -e socketlib.header_in \
            -e socketlib.message_in -e socketlib.len >"$work/links"
        awk -F'\t' '$3 != "" { want_header[$3] = $1 }
                    $2 != "" { if (want_header[$1] != $2) bad = 1; linked++ }
                    END { exit bad || linked != 3 }' "$work/links" || fail "header and message datagrams not linked"
    else
        expected_packets 2 "$(local_address)" >"$work/packets.expected"
        dissect "$work/cap.pcap" -Y socketlib.packet -T fields "${packet_fields[@]}" | pdus >"$work/packets.got"
        expect_same "packets" "$work/packets.expected" "$work/packets.got"
        check_split_messages "$work/cap.pcap"
    fi
    no_dissector_errors "$work/cap.pcap"
    ;;
*)
    fail "unknown kind $kind"
    ;;
esac
echo "PASS: $kind"
