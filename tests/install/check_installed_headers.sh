#!/bin/sh
# Installs the build in BUILD_DIR into a fresh prefix and checks what a host gets: every
# installed header compiles on its own with only the installed tree on the include path (so
# public headers include only public headers), and none of the library's internal headers
# is installed.
#
#   check_installed_headers.sh BUILD_DIR CXX
set -eu
build="$1"
cxx="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
include="$prefix/include"
status=0
for internal in udp/GroupCore.h udp/TestSeams.h tcp/ClientList.h tcp/ReadThenRelease.h \
                wire/FrameTransport.h wire/FrameWriter.h wire/PacketTransport.h \
                wire/PacketWriter.h wire/DatagramReassembler.h wire/ByteOrder.h; do
    if [ -e "$include/socketlib/$internal" ]; then
        echo "internal header installed: $internal"
        status=1
    fi
done
# The loop's internals, the contract with the system and its backends.
for internal in platform/loop platform/os; do
    if [ -e "$include/socketlib/$internal" ]; then
        echo "internal headers installed: $internal/"
        status=1
    fi
done
count=0
for header in $(cd "$include" && find socketlib -name '*.h' | sort); do
    count=$((count + 1))
    if ! printf '#include <%s>\n' "$header" |
        "$cxx" -std=c++17 -fsyntax-only -I"$include" -x c++ - 2>"$prefix/error.txt"; then
        echo "$header does not compile with the installed headers alone:"
        cat "$prefix/error.txt"
        status=1
    fi
done
[ -e "$include/socketlib/SocketLib.h" ] || { echo "the umbrella header is not installed"; status=1; }
echo "$count installed headers checked"
exit $status
