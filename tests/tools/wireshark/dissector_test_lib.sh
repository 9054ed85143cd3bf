# Shared by the dissector tests (sourced): tool checks, tshark with the dissector, the hex of
# frames and packets written from the wire formats, and one line per PDU out of tshark's
# fields.
set -euo pipefail

: "${SOCKETLIB_LUA:?path of socketlib.lua}"

work=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A missing tool or capability: skipped (exit 77), but a failure under CI.
skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $1 (a skip is not allowed under CI)" >&2
        exit 1
    fi
    echo "SKIPPED: $1" >&2
    exit 77
}

need() {
    local tool
    for tool; do command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"; done
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# dissect CAPTURE [tshark options...]: tshark with the dissector loaded. A Lua error while
# loading or dissecting, or a malformed packet, fails the test.
dissect() {
    local cap=$1
    shift
    tshark -n -X lua_script:"$SOCKETLIB_LUA" -r "$cap" "$@" 2>"$work/tshark.err" || {
        cat "$work/tshark.err" >&2
        fail "tshark $*"
    }
    if grep -v '^Running as user' "$work/tshark.err" | grep -q .; then
        cat "$work/tshark.err" >&2
        fail "tshark complained"
    fi
}

# no_dissector_errors CAPTURE [tshark options...]: no expert info of the dissector, no Lua
# error and no malformed packet in either pass, for captures of good traffic.
no_dissector_errors() {
    local cap=$1
    shift
    local bad
    bad=$(dissect "$cap" -2 "$@" -Y "$EXPERTS || _ws.lua.error || _ws.malformed.expert" -T fields \
        -e frame.number -e _ws.expert.message)
    [ -z "$bad" ] || fail "complaints about good traffic: $bad"
}

# expect_same NAME EXPECTED_FILE ACTUAL_FILE
expect_same() {
    if ! cmp -s "$2" "$3"; then
        echo "--- expected $1" >&2
        cut -c1-200 "$2" >&2
        echo "--- got" >&2
        cut -c1-200 "$3" >&2
        fail "$1 differs"
    fi
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails after the deadline.
wait_for() {
    local deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out waiting for: $*"
        sleep 0.02
    done
}

le16() { printf '%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)); }
le32() { printf '%02x%02x%02x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }

# pattern N [START]: N bytes of hex counting up from START modulo 256.
pattern() { awk -v n="$1" -v s="${2:-0}" 'BEGIN { for (i = 0; i < n; i++) printf "%02x", (i + s) % 256 }'; }

# frame TYPE HEX [LEN [MAGIC]]: a frame header and its message.
frame() { echo "$(le16 "${4:-802}")$(le16 "$1")$(le32 "${3:-$((${#2} / 2))}")$2"; }

# frames_of: "TYPE HEX" lines into what the dissector shows of each frame: type, length,
# magic and the frame's bytes.
frames_of() {
    awk 'function le(v, n,   s, i) { s = ""; for (i = 0; i < n; i++) { s = s sprintf("%02x", v % 256); v = int(v / 256) }
                                     return s }
         { n = length($2) / 2; print $1, n, "0x0322", le(802, 2) le($1, 2) le(n, 4) $2 }'
}

# packet TAG SPLIT TYPE COUNT INDEX HEX [LEN [SENDER_HEX]]: a packet header and its data.
packet() {
    echo "$(printf '%02x%02x' "$1" "$2")$(le16 "$3")$(le16 "$4")$(le16 "$5")$(le32 "${7:-$((${#6} / 2))}")${8:-0a090001}$6"
}

# ip_hex DOTTED: the four octets as hex, in the order of the text.
ip_hex() { local IFS=.; set -- $1; printf '%02x%02x%02x%02x' "$1" "$2" "$3" "$4"; }

# to_text2pcap: lines of "[I|O] HEX" (one packet each) into text2pcap's input.
to_text2pcap() {
    awk '{ d = ""; h = $1; if ($1 == "I" || $1 == "O") { d = $1 " "; h = $2 }
           gsub(/../, "& ", h); print d "000000 " h }'
}

# pdus: tshark fields (tab-separated, several PDUs of a frame joined by commas) into one line
# per PDU, its values separated by spaces.
pdus() {
    awk -F'\t' '{ n = split($1, first, ",");
                  for (i = 1; i <= n; i++) {
                      line = first[i]
                      for (c = 2; c <= NF; c++) { split($c, v, ","); line = line " " v[i] }
                      print line } }'
}

# The dissector's expert fields, for filters that look for any of them.
EXPERTS='socketlib.bad_magic || socketlib.too_long || socketlib.index_above_count
    || socketlib.data_too_long || socketlib.index_zero || socketlib.datagram_length
    || socketlib.msg.incomplete || socketlib.msg.overflow || socketlib.msg.undelivered'
