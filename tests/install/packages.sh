#!/bin/sh
# Makes the Debian packages of build directory BUILD (cpack -G DEB) and installs them with
# dpkg -i, in a sandbox: a mount namespace in which /usr, /etc and /var are overlays on a
# scratch tmpfs, so that the packages, their ldconfig trigger and dpkg's database never
# touch this machine's own files. There it runs the installed sockcat from the PATH, and
# builds and runs the host programs with no path hints at all, through find_package and
# through pkg-config (tests/host/build_against_install.sh --system, with compiler CXX).
#
#   packages.sh BUILD CXX
set -eu
build=$(cd "$1" && pwd)
cxx=$2
here=$(cd "$(dirname "$0")" && pwd)

unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "packages: FAILED: $1 (a skip is not allowed under CI)" >&2
        exit 1
    fi
    echo "packages: SKIPPED: $1" >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || unavailable "installing packages in a sandbox needs root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB >cpack.log 2>&1) ||
    { cat "$work/cpack.log" >&2; exit 1; }
for package in libsocketlib0 libsocketlib-dev socketlib-tools; do
    ls "$work/${package}_"*.deb >/dev/null 2>&1 || { echo "no package $package" >&2; exit 1; }
done
mkdir "$work/scratch"

# shellcheck disable=SC2016
unshare --mount --propagation private sh -euc '
    work=$1 cxx=$2 here=$3
    mount -t tmpfs scratch "$work/scratch"
    for dir in usr etc var; do
        mkdir "$work/scratch/$dir" "$work/scratch/$dir.work"
        mount -t overlay overlay \
            -o "lowerdir=/$dir,upperdir=$work/scratch/$dir,workdir=$work/scratch/$dir.work" "/$dir"
    done
    dpkg -i "$work"/*.deb
    ldconfig -p | grep -q "libsocketlib.so.0 " || { echo "ldconfig does not know libsocketlib.so.0" >&2; exit 1; }
    sockcat --help >/dev/null || { echo "the packaged sockcat does not start" >&2; exit 1; }
    "$here/../host/build_against_install.sh" --system "$cxx"
' packages "$work" "$cxx" "$here"
echo "packages: libsocketlib0, libsocketlib-dev and socketlib-tools installed and used"
