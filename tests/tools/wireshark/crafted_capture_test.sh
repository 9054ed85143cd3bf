#!/usr/bin/env bash
# Captures crafted with text2pcap from hex written after the wire formats: every fault that
# makes a receiver drop bytes shows its expert message once, and the good traffic around it
# dissects as before; frames and packets cut at awkward places reassemble; heuristics claim
# nothing of a capture's other traffic.
#
# Usage: crafted_capture_test.sh CASE
case_name=$1
source "$(dirname "$0")/dissector_test_lib.sh"
need tshark text2pcap mergecap

# tcp SPORT DPORT OUT [SRC DST]: the "I HEX" / "O HEX" segments on standard input as one TCP
# stream, between 10.9.0.1 and 10.9.0.2 unless told. No port used here has a dissector of its
# own in Wireshark.
tcp() { to_text2pcap | text2pcap -q -D -T "$1,$2" -4 "${4:-10.9.0.1},${5:-10.9.0.2}" - "$3" 2>/dev/null; }

# udp SRC DST PORT OUT: the datagrams on standard input, from SRC to DST:PORT.
udp() { to_text2pcap | text2pcap -q -u "$3,$3" -4 "$1,$2" - "$4" 2>/dev/null; }

# TCP's own sequence analysis is off: crafted streams have no handshake, and only the
# dissector's expert info is looked at.
FRAMED_TCP=(-o tcp.analyze_sequence_numbers:FALSE -o socketlib.tcp_framed_ports:46000)
PACKET_TCP=(-o tcp.analyze_sequence_numbers:FALSE -o socketlib.tcp_packet_ports:46001)

# expect CAPTURE OPTIONS... -- FRAME<TAB>INFO lines, then a line "--", then the expected
# FRAME<TAB>EXPERT lines (standard input): both passes show exactly those.
expect() {
    local cap=$1
    shift
    awk '/^--$/ { exit } { print }' >"$work/info.expected" <"$work/expected"
    awk 'found { print } /^--$/ { found = 1 }' <"$work/expected" >"$work/experts.expected"
    dissect "$cap" -2 "$@" -Y socketlib -T fields -e frame.number -e _ws.col.Info >"$work/info.got"
    expect_same "info lines" "$work/info.expected" "$work/info.got"
    dissect "$cap" -2 "$@" -Y "$EXPERTS" -T fields -e frame.number -e _ws.expert.message >"$work/experts.got"
    expect_same "expert info" "$work/experts.expected" "$work/experts.got"
    local bad
    bad=$(dissect "$cap" -2 "$@" -Y '_ws.lua.error || _ws.malformed.expert' -T fields -e frame.number -e _ws.expert.message)
    [ -z "$bad" ] || fail "errors while dissecting: $bad"
}

p() { packet "$@"; }  # sender 10.9.0.1
S=10.9.0.1
D2984=$(pattern 2984)

case $case_name in
framed-tcp-segments)
    # A header cut in three, a frame over three segments, coalesced frames with empty
    # messages, an empty frame at the end of a segment behind another frame.
    f1=$(frame 7 68656c6c6f)
    f2=$(frame 9 "$(pattern 5000)")
    tcp 40000 46000 "$work/cap.pcap" <<EOF
I ${f1:0:6}
I ${f1:6:4}
I ${f1:10}$(frame 8 '')$(frame 10 aa)${f2:0:100}
I ${f2:100:6000}
I ${f2:6100}$(frame 11 '')
O $(frame 12 0102)$(frame 13 '')
EOF
    cat >"$work/expected" <<EOF
3	frame type=7 len=5, frame type=8 len=0, frame type=10 len=1
5	frame type=9 len=5000, frame type=11 len=0
6	frame type=12 len=2, frame type=13 len=0
--
EOF
    expect "$work/cap.pcap" "${FRAMED_TCP[@]}"
    # The frames' bytes, as sent.
    dissect "$work/cap.pcap" "${FRAMED_TCP[@]}" -Y socketlib.frame -T fields -e socketlib.frame | tr ',' '\n' >"$work/got"
    printf '%s\n' "$f1" "$(frame 8 '')" "$(frame 10 aa)" "$f2" "$(frame 11 '')" "$(frame 12 0102)" "$(frame 13 '')" >"$work/want"
    expect_same "frame bytes" "$work/want" "$work/got"
    ;;

packet-tcp-segments)
    # A header cut inside, packets coalesced with empty ones, a split message over segments.
    a=$(p 34 1 7 2 1 "$D2984")
    b=$(p 34 1 7 2 2 "$(pattern 10 3)")
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 0 3 1 1 '')${a:0:10}
I ${a:10:2000}
I ${a:2010}$(p 34 0 4 1 1 '')$b$(p 34 0 5 1 1 0a0b)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/1 type=3 len=0 from $S
3	packet 1/2 type=7 len=2984 from $S, packet 1/1 type=4 len=0 from $S, packet 2/2 type=7 len=10 from $S [message len=2994], packet 1/1 type=5 len=2 from $S
--
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    dissect "$work/cap.pcap" "${PACKET_TCP[@]}" -Y socketlib.msg.data -T fields -e socketlib.msg.data >"$work/got"
    echo "$D2984$(pattern 10 3)" >"$work/want"
    expect_same "reassembled message" "$work/want" "$work/got"
    ;;

bad-magic)
    # The rest of the segment goes, and the next one, which starts inside a frame; the
    # segment after that starts with a header.
    tcp 40000 46000 "$work/cap.pcap" <<EOF
I $(frame 7 0102)
I $(frame 8 0102 2 4660)$(frame 9 03)
I 0405060708090a0b0c
I $(frame 10 ff)
EOF
    cat >"$work/expected" <<EOF
1	frame type=7 len=2
2	bad magic 0x1234
3	lost 9 bytes
4	frame type=10 len=1
--
2	Bad magic number 0x1234 (not 0x0322): the receiver drops everything it holds, and the stream is lost until a read starts with a header
EOF
    expect "$work/cap.pcap" "${FRAMED_TCP[@]}"
    ;;

frame-too-long)
    tcp 40000 46000 "$work/cap.pcap" <<EOF
I $(frame 7 0102)
I $(frame 8 0102 67108865)
I $(frame 10 ff)
EOF
    cat >"$work/expected" <<EOF
1	frame type=7 len=2
2	frame over the limit
3	frame type=10 len=1
--
2	Frame of 67108865 bytes is over the limit of 67108864 bytes: the receiver drops it, and the stream is lost until a read starts with a header
EOF
    expect "$work/cap.pcap" "${FRAMED_TCP[@]}"
    # The limit is the receivers' setting.
    cat >"$work/expected" <<EOF
1	frame over the limit
2	lost 10 bytes
3	frame type=10 len=1
--
1	Frame of 2 bytes is over the limit of 1 bytes: the receiver drops it, and the stream is lost until a read starts with a header
EOF
    expect "$work/cap.pcap" "${FRAMED_TCP[@]}" -o socketlib.max_frame:1
    ;;

index-above-count | packet-data-too-long | index-zero)
    case $case_name in
    index-above-count) bad=$(p 34 1 7 2 3 0102) message="Packet index 3 is above the count 2: the receiver drops everything it holds" ;;
    packet-data-too-long) bad=$(p 34 0 7 1 1 "$(pattern 2985)") message="Packet of 2985 data bytes, more than 2984: the receiver drops everything it holds" ;;
    index-zero) bad=$(p 34 1 7 2 0 0102) message="Split packet numbered 0: the receiver drops everything it holds" ;;
    esac
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 0 3 1 1 aa)
I $bad$(p 34 0 4 1 1 bb)
I $(p 34 0 5 1 1 cc)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/1 type=3 len=1 from $S
2	bad packet header
3	packet 1/1 type=5 len=1 from $S
--
2	$message
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    ;;

tcp-message-never-completes)
    # Packet 1 of a new message drops the unfinished one; the new one completes. The third
    # message never completes in the capture, which only a second pass can tell.
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 1 7 3 1 "$D2984")
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 8 2 1 "$D2984")
I $(p 34 1 8 2 2 0102)
I $(p 34 1 9 2 1 "$D2984")
EOF
    cat >"$work/expected" <<EOF
1	packet 1/3 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S
3	packet 1/2 type=8 len=2984 from $S
4	packet 2/2 type=8 len=2 from $S [message len=2986]
5	packet 1/2 type=9 len=2984 from $S
--
3	Split message begun in frame 1 never completes: the receiver drops it when its packets stop, and packet 1 of a new message arrives
5	Split message begun in frame 5 never completes in the capture: 1 of its 2 packets arrived
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    ;;

tcp-repeated-packet)
    # A packet repeated ends the message, which is dropped; its other packets are passed over.
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 1 7 3 1 "$D2984")
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 7 3 3 0102)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/3 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S
3	packet 2/3 type=7 len=2984 from $S [dropped]
4	packet 3/3 type=7 len=2 from $S [dropped]
--
3	Packet does not continue the split message begun in frame 1 (packet 3 of 3, type 7, from $S): the receiver drops that message
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    ;;

tcp-message-without-packet-1)
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 7 3 3 0102)
I $(p 34 0 4 1 1 aa)
EOF
    cat >"$work/expected" <<EOF
1	packet 2/3 type=7 len=2984 from $S [dropped]
2	packet 3/3 type=7 len=2 from $S [dropped]
3	packet 1/1 type=4 len=1 from $S
--
1	Split packet of a message without its packet 1: the receiver drops the message and passes over its packets
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    ;;

tcp-count-changes)
    # Packet 1 announces 2 packets; packets of a 3-packet message follow: a message of its
    # own, whose packet 1 was lost.
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 1 7 2 1 "$D2984")
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 7 3 3 0102)
I $(p 34 0 4 1 1 aa)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/2 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S [dropped]
3	packet 3/3 type=7 len=2 from $S [dropped]
4	packet 1/1 type=4 len=1 from $S
--
2	Packet does not continue the split message begun in frame 1 (packet 2 of 2, type 7, from $S): the receiver drops that message, and this packet's own, which lacks its packet 1
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}"
    ;;

tcp-message-too-long)
    # With the receivers' limit at 5000 bytes the 3-packet message is dropped at its second
    # packet and a single packet of 2983 bytes passes; at 2000 bytes both are dropped.
    tcp 40001 46001 "$work/cap.pcap" <<EOF
I $(p 34 1 7 3 1 "$D2984")
I $(p 34 1 7 3 2 "$D2984")
I $(p 34 1 7 3 3 0102)
I $(p 34 0 4 1 1 "$(pattern 2983)")
EOF
    cat >"$work/expected" <<EOF
1	packet 1/3 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S [dropped]
3	packet 3/3 type=7 len=2 from $S [dropped]
4	packet 1/1 type=4 len=2983 from $S
--
2	Split message begun in frame 1 is over the limit of 5000 bytes: the receiver drops it
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}" -o socketlib.max_message:5000
    cat >"$work/expected" <<EOF
1	packet 1/3 type=7 len=2984 from $S [dropped]
2	packet 2/3 type=7 len=2984 from $S [dropped]
3	packet 3/3 type=7 len=2 from $S [dropped]
4	packet 1/1 type=4 len=2983 from $S [dropped]
--
1	Split message begun in frame 1 is over the limit of 2000 bytes: the receiver drops it
4	Message of 2983 bytes is over the limit of 2000 bytes: the receiver drops it
EOF
    expect "$work/cap.pcap" "${PACKET_TCP[@]}" -o socketlib.max_message:2000
    ;;

datagram-length)
    # The multicast heuristic finds the group from its first datagram.
    udp $S 239.9.0.2 46002 "$work/cap.pcap" <<EOF
$(p 2 0 3 1 1 aa)
$(p 2 0 4 1 1 0102030405 10)
$(p 2 0 5 1 1 "$(pattern 2985)")
$(p 2 0 6 1 1 bb)
0102030405
EOF
    cat >"$work/expected" <<EOF
1	packet 1/1 type=3 len=1 from $S
2	packet 1/1 type=4 len=10 from $S [dropped]
3	packet 1/1 type=5 len=2985 from $S [dropped]
4	packet 1/1 type=6 len=1 from $S
5	short datagram
--
2	Datagram of 21 bytes does not match its header (16 + 10 data bytes): the receiver drops it
3	Packet of 2985 data bytes, more than 2984: the receiver drops the datagram
5	Datagram of 5 bytes is shorter than a packet header: the receiver drops it
EOF
    expect "$work/cap.pcap"
    ;;

mcast-message-never-completes)
    udp $S 239.9.0.2 46002 "$work/cap.pcap" <<EOF
$(p 2 1 7 3 1 "$D2984")
$(p 2 1 7 3 2 "$D2984")
$(p 2 1 8 2 1 "$D2984")
$(p 2 1 8 2 2 0102)
$(p 2 1 9 2 2 0304)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/3 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S
3	packet 1/2 type=8 len=2984 from $S
4	packet 2/2 type=8 len=2 from $S [message len=2986]
5	packet 2/2 type=9 len=2 from $S [dropped]
--
3	Split message begun in frame 1 never completes: the receiver drops it when its packets stop, and packet 1 of a new message arrives
5	Split packet of a message without its packet 1: the receiver drops the message and passes over its packets
EOF
    expect "$work/cap.pcap"
    ;;

mcast-out-of-order)
    # Packet 1 announces 2 packets, then packets of a 3-packet message; two messages
    # interleaved; packets outside the limits (a count of 0, index 0), which the receiver
    # refuses while the message under assembly goes on.
    udp $S 239.9.0.2 46002 "$work/cap.pcap" <<EOF
$(p 2 1 7 2 1 "$D2984")
$(p 2 1 7 3 2 "$D2984")
$(p 2 1 7 3 3 0102)
$(p 2 0 4 1 1 aa)
$(p 2 1 5 2 1 "$D2984")
$(p 2 1 6 2 1 "$D2984")
$(p 2 1 5 2 2 0102)
$(p 2 1 6 2 2 0102)
$(p 2 1 8 2 1 "$D2984")
$(p 2 1 9 0 1 bb)
$(p 2 1 9 2 0 bb)
$(p 2 1 8 2 2 0102)
EOF
    cat >"$work/expected" <<EOF
1	packet 1/2 type=7 len=2984 from $S
2	packet 2/3 type=7 len=2984 from $S [dropped]
3	packet 3/3 type=7 len=2 from $S [dropped]
4	packet 1/1 type=4 len=1 from $S
5	packet 1/2 type=5 len=2984 from $S
6	packet 1/2 type=6 len=2984 from $S
7	packet 2/2 type=5 len=2 from $S [dropped]
8	packet 2/2 type=6 len=2 from $S [dropped]
9	packet 1/2 type=8 len=2984 from $S
10	packet 1/0 type=9 len=1 from $S [dropped]
11	packet 0/2 type=9 len=1 from $S [dropped]
12	packet 2/2 type=8 len=2 from $S [message len=2986]
--
2	Packet does not continue the split message begun in frame 1 (packet 2 of 2, type 7, from $S): the receiver drops that message, and this packet's own, which lacks its packet 1
6	Split message begun in frame 5 never completes: the receiver drops it when its packets stop, and packet 1 of a new message arrives
7	Packet does not continue the split message begun in frame 6 (packet 2 of 2, type 6, from $S): the receiver drops that message
10	Packet 1 of 0 is outside the packet limits: the receiver drops the datagram
11	Packet 0 of 2 is outside the packet limits: the receiver drops the datagram
EOF
    expect "$work/cap.pcap"
    ;;

framed-mcast-faults)
    # A datagram that starts with no header while nothing is held; later a message datagram
    # longer than its header says.
    udp $S 239.9.0.1 46003 "$work/cap.pcap" <<EOF
$(frame 7 '' 5)
68656c6c6f
0102030405060708090a
$(frame 8 '' 4)
0102030405060708090a
EOF
    cat >"$work/expected" <<EOF
1	frame header type=7 len=5
2	frame type=7 len=5
3	bad magic 0x0201
4	frame header type=8 len=4
5	frame type=8 len=4, part of a frame
--
3	Bad magic number 0x0201 (not 0x0322): the receiver drops everything it holds, and the stream is lost until a read starts with a header
5	Datagram of 10 bytes does not match its frame header: the sender puts a header alone in one datagram and the whole message in the next, and the receiver takes the wrong bytes as a message
EOF
    expect "$work/cap.pcap"
    ;;

udp-ports)
    # Unicast datagrams are left to the port preferences and Decode As: the heuristic looks
    # at multicast groups only.
    udp $S 10.9.0.2 46004 "$work/packets.pcap" <<<"$(p 2 0 3 1 1 aa)"
    udp $S 10.9.0.2 46005 "$work/frames.pcap" <<<"$(frame 7 68656c6c6f)"
    mergecap -a -w "$work/cap.pcap" "$work/packets.pcap" "$work/frames.pcap"
    echo -- >"$work/expected"
    expect "$work/cap.pcap"
    cat >"$work/expected" <<EOF
1	packet 1/1 type=3 len=1 from $S
2	frame type=7 len=5
--
EOF
    expect "$work/cap.pcap" -o socketlib.udp_packet_ports:46004 -d udp.port==46005,socketlib_framed
    ;;

mixed)
    # Traffic of all four kinds on ports that no preference names, among other TCP and UDP
    # traffic and near misses. With the heuristics tried first, the dissector claims exactly
    # its own frames, and every other frame dissects as it does without the dissector.
    tcp 41000 42000 "$work/ours1.pcap" <<EOF
I $(frame 7 68656c6c6f)$(frame 3 '')
O $(frame 8 0102)
EOF
    tcp 41001 42001 "$work/ours2.pcap" <<EOF
I $(p 34 1 7 2 1 "$D2984")
I $(p 34 1 7 2 2 0102)$(p 34 0 3 1 1 '')
EOF
    udp $S 239.9.0.1 43000 "$work/ours3.pcap" <<EOF
$(frame 7 '' 5)
68656c6c6f
$(frame 3 '')
EOF
    udp $S 239.9.0.2 43001 "$work/ours4.pcap" <<EOF
$(p 2 1 7 2 1 "$D2984")
$(p 2 1 7 2 2 0102)
EOF
    # Others: DNS, mDNS, SSDP, an RTP stream to a group, HTTP, TLS, SSH, random bytes, and
    # datagrams and segments that begin like a header but break the rules.
    dns=12340100000100000000000003777777076578616d706c6503636f6d0000010001
    udp 10.8.0.1 10.8.0.2 53 "$work/o1.pcap" <<<"$dns"
    udp 10.8.0.1 224.0.0.251 5353 "$work/o2.pcap" <<<"000000000001000000000000055f68747470045f746370056c6f63616c00000c0001"
    ssdp=$(printf 'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n' | od -An -v -tx1 | tr -d ' \n')
    udp 10.8.0.1 239.255.255.250 1900 "$work/o3.pcap" <<<"$ssdp"
    for i in 1 2 3 4; do echo "8060$(le16 $((100 + i)))0000$(le16 $((i * 90)))12345678$(pattern 160 $((i * 37)))"; done |
        udp 10.8.0.1 239.9.9.9 5004 "$work/o4.pcap"
    udp 10.8.0.1 239.9.9.8 5006 "$work/o5.pcap" <<EOF
$(frame 7 0102 3)
$(frame 7 0102)00
$(p 2 0 7 1 1 0102 3)
$(p 2 0 7 2 1 0102)
$(p 2 1 7 3 1 0102)
$(p 34 0 7 1 1 0102)
EOF
    http=$(printf 'GET / HTTP/1.1\r\nHost: example\r\n\r\n' | od -An -v -tx1 | tr -d ' \n')
    reply=$(printf 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' | od -An -v -tx1 | tr -d ' \n')
    printf 'I %s\nO %s\n' "$http" "$reply" | tcp 41002 80 "$work/o6.pcap" 10.8.0.1 10.8.0.2
    printf 'I 16030100310100002d0303%s\n' "$(pattern 40 9)" | tcp 41003 443 "$work/o7.pcap" 10.8.0.1 10.8.0.2
    printf 'I %s\n' "$(printf 'SSH-2.0-OpenSSH_9.2\r\n' | od -An -v -tx1 | tr -d ' \n')" | tcp 41004 22 "$work/o8.pcap" 10.8.0.1 10.8.0.2
    tcp 41005 41006 "$work/o9.pcap" 10.8.0.1 10.8.0.2 <<EOF
I $(frame 7 010203 2)
I $(p 34 0 7 1 1 0102)00
I $(p 34 1 7 3 1 0102)
I $(pattern 300 77)
EOF
    mergecap -a -w "$work/mixed.pcap" "$work"/ours1.pcap "$work"/o1.pcap "$work"/ours2.pcap "$work"/o2.pcap \
        "$work"/o3.pcap "$work"/ours3.pcap "$work"/o4.pcap "$work"/o5.pcap "$work"/ours4.pcap "$work"/o6.pcap \
        "$work"/o7.pcap "$work"/o8.pcap "$work"/o9.pcap
    heur_first=(-o tcp.try_heuristic_first:TRUE -o udp.try_heuristic_first:TRUE -o tcp.analyze_sequence_numbers:FALSE)
    dissect "$work/mixed.pcap" -2 "${heur_first[@]}" -T fields -e frame.number -e ip.src -e frame.protocols \
        -e _ws.col.Info >"$work/with"
    tshark -n -r "$work/mixed.pcap" -2 "${heur_first[@]}" -T fields -e frame.number -e ip.src -e frame.protocols \
        -e _ws.col.Info >"$work/without" 2>/dev/null
    # Ours: every frame from 10.9.0.0/16 carries SocketLib, and no other frame does.
    awk -F'\t' '($2 ~ /^10\.9\./) != ($3 ~ /:socketlib/) { print; bad = 1 } END { exit bad }' "$work/with" ||
        fail "the heuristics claimed the wrong frames"
    [ "$(grep -c ':socketlib' "$work/with")" -eq 9 ] || fail "not every frame of ours was claimed"
    awk -F'\t' '$2 !~ /^10\.9\./' "$work/with" >"$work/others.with"
    awk -F'\t' '$2 !~ /^10\.9\./' "$work/without" >"$work/others.without"
    expect_same "the other frames" "$work/others.without" "$work/others.with"
    cat >"$work/expected" <<EOF
1	frame type=7 len=5, frame type=3 len=0
2	frame type=8 len=2
4	packet 1/2 type=7 len=2984 from $S
5	packet 2/2 type=7 len=2 from $S [message len=2986], packet 1/1 type=3 len=0 from $S
8	frame header type=7 len=5
9	frame type=7 len=5
10	frame type=3 len=0
21	packet 1/2 type=7 len=2984 from $S
22	packet 2/2 type=7 len=2 from $S [message len=2986]
--
EOF
    expect "$work/mixed.pcap" "${heur_first[@]}"
    ;;

*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
