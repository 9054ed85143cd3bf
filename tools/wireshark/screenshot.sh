#!/usr/bin/env bash
# Takes docs/wireshark-split-message.png: Wireshark's packet view of the last packet of a
# split message, from the capture of the packet multicast test (sockcat traffic recorded
# in a network namespace), under Xvfb. Needs root for the namespace, a built sockcat, and
# Debian's wireshark-qt, xvfb, xdotool and imagemagick. Look at the picture afterwards:
# the clicks below follow Wireshark 4.0's default window layout.
#
# Usage: tools/wireshark/screenshot.sh [BUILD_DIR]   (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
for tool in wireshark xvfb-run xdotool import tshark; do
    command -v "$tool" >/dev/null || { echo "screenshot: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lua=$PWD/tools/wireshark/socketlib.lua

SOCKETLIB_KEEP_CAPTURE=$work/split-message.pcap SOCKETLIB_LUA=$lua tests/udp/run_in_netns.sh \
    bash tests/tools/wireshark/live_capture_test.sh packet-mcast "$build/bin/sockcat"
last=$(tshark -n -X lua_script:"$lua" -r "$work/split-message.pcap" -Y socketlib.msg.len -T fields \
    -e frame.number 2>/dev/null | head -1)

# A profile of its own: the window at a known place and size, the three panes stacked.
mkdir -p "$work/config"
printf 'gui.layout_type: 1\n' >"$work/config/preferences"
printf '%s\n' 'gui.geometry_main_x: 0' 'gui.geometry_main_y: 0' 'gui.geometry_main_width: 1280' \
    'gui.geometry_main_height: 1000' 'gui.geometry_main_maximized: FALSE' >"$work/config/recent"

cat >"$work/shoot.sh" <<EOF
set -eu
export WIRESHARK_CONFIG_DIR=$work/config
wireshark -X lua_script:$lua -r $work/split-message.pcap -Y socketlib -g $last >$work/wireshark.log 2>&1 &
wireshark=\$!
xdotool search --sync --onlyvisible --name split-message.pcap >/dev/null
# Wireshark draws its panes after the window appears, and after each click: short pauses.
sleep 2
# The packet list shrinks to its five rows, the bytes below the tree move down.
xdotool mousemove 640 385 mousedown 1 mousemove 640 300 mousemove 640 215 mouseup 1
sleep 0.5
xdotool mousemove 640 680 mousedown 1 mousemove 640 700 mousemove 640 720 mouseup 1
sleep 0.5
# The SocketLib line of the tree, then Expand Subtrees.
xdotool mousemove 100 294 click 1
sleep 0.5
xdotool key shift+Right
sleep 1
xdotool mousemove 1279 999
import -window root $PWD/docs/wireshark-split-message.png
kill \$wireshark
EOF
mkdir -p docs
xvfb-run -a -s "-screen 0 1280x1000x24" bash "$work/shoot.sh"
echo "screenshot: docs/wireshark-split-message.png (frame $last of the test capture)"
