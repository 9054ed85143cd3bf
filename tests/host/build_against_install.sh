#!/bin/sh
# Builds the host programs of this folder against an installed library as a host project
# would, through find_package (consumer/) and through pkg-config, with compiler CXX and
# -Woverloaded-virtual -Werror; then runs both builds, the multicast program in a network
# namespace of its own.
#
#   build_against_install.sh BUILD CXX      installs build directory BUILD into a prefix of
#                                           its own, which the builds are pointed at; the
#                                           installed sockcat must start as it is
#   build_against_install.sh --system CXX   the library installed on this system (the
#                                           Debian packages), with no path given at all
set -eu
build=$1
cxx=$2
here=$(cd "$(dirname "$0")" && pwd)
netns="$here/../udp/run_in_netns.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hints=
rpath=
if [ "$build" != --system ]; then
    cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
    pc=$(find "$work/prefix" -name socketlib.pc)
    [ -n "$pc" ] || { echo "no socketlib.pc installed" >&2; exit 1; }
    export PKG_CONFIG_PATH="$(dirname "$pc")"
    hints="-DCMAKE_PREFIX_PATH=$work/prefix"
    # Outside the linker's own folders a host finds the library through its RUNPATH.
    rpath="-Wl,-rpath,$(pkg-config --variable=libdir socketlib)"
    # sockcat finds it beside its own folder, with no help from the environment.
    if [ -e "$work/prefix/bin/sockcat" ]; then
        env -u LD_LIBRARY_PATH "$work/prefix/bin/sockcat" --help >/dev/null ||
            { echo "the installed sockcat does not start" >&2; exit 1; }
    fi
fi

# The two builds side by side.
# shellcheck disable=SC2086
(cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_CXX_COMPILER="$cxx" $hints \
     -DHOST_SOURCES="$here" >"$work/cmake.log" 2>&1 &&
 cmake --build "$work/cmake" -j 3 >>"$work/cmake.log" 2>&1) &
cmake_build=$!
mkdir -p "$work/pc"
pc_build() {
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Woverloaded-virtual -Werror $(pkg-config --cflags socketlib gtest) "$@" \
        $(pkg-config --libs socketlib gtest_main) $rpath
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
