#!/bin/sh
# Installs the library of build directory $1 into a prefix of its own and builds the host
# programs of this folder against it as a host project would, through find_package
# (consumer/) and through pkg-config, with compiler $2 and -Woverloaded-virtual -Werror;
# then runs both builds, the multicast program in a network namespace of its own.
set -eu
build=$1
cxx=$2
here=$(cd "$(dirname "$0")" && pwd)
netns="$here/../udp/run_in_netns.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
pc=$(find "$work/prefix" -name socketlib.pc)
[ -n "$pc" ] || { echo "no socketlib.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir socketlib)

# The two builds side by side.
(cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
     -DHOST_SOURCES="$here" >"$work/cmake.log" 2>&1 &&
 cmake --build "$work/cmake" -j 3 >>"$work/cmake.log" 2>&1) &
cmake_build=$!
mkdir -p "$work/pc"
pc_build() {
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Woverloaded-virtual -Werror $(pkg-config --cflags socketlib gtest) "$@" \
        $(pkg-config --libs socketlib gtest_main) -Wl,-rpath,"$libdir"
}
pc_build "$here/TcpHostTest.cpp" "$here/WinsockHostTest.cpp" -o "$work/pc/host_tests" >"$work/pc.log" 2>&1 &
pc_tcp=$!
pc_build "$here/MulticastHostTest.cpp" -o "$work/pc/host_multicast_tests" >"$work/pc-mcast.log" 2>&1 &
pc_mcast=$!
status=0
wait $cmake_build || { echo "find_package build failed:" >&2; cat "$work/cmake.log" >&2; status=1; }
wait $pc_tcp || { echo "pkg-config build failed:" >&2; cat "$work/pc.log" >&2; status=1; }
wait $pc_mcast || { echo "pkg-config build failed:" >&2; cat "$work/pc-mcast.log" >&2; status=1; }
[ $status -eq 0 ] || exit $status

for way in cmake pc; do
    echo "== built through $way"
    "$work/$way/host_tests"
    "$netns" "$work/$way/host_multicast_tests"
done
