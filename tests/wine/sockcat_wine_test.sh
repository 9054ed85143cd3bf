#!/bin/sh
# The README's way to run sockcat.exe by hand, tools/sockcat/sockcat_wine.sh, as a reader
# would run it: from the checkout with paths relative to it, and from elsewhere with absolute
# ones; sockcat.exe listens while the Linux sockcat connects beside it, and the other way
# round; and the sandbox takes a template prefix named by a relative path.
#
#   sockcat_wine_test.sh LINUX_BUILD WINDOWS_BUILD
set -u

die() {
    echo "sockcat_wine_test: FAIL: $*" >&2
    exit 1
}

[ $# -eq 2 ] || die "usage: $0 LINUX_BUILD WINDOWS_BUILD"
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(realpath "$1")
windows=$(realpath "$2")
work=$(mktemp -d) || die "cannot make a scratch directory"
trap 'rm -rf "$work"' EXIT

version=$("$linux/bin/sockcat" --version)
cd "$root" || die "cannot enter $root"
rel_windows=$(realpath --relative-to=. "$windows")
rel_linux=$(realpath --relative-to=. "$linux")

got=$(tools/sockcat/sockcat_wine.sh --build "$rel_windows" --version) || die "--version failed"
[ "$got" = "$version" ] || die "sockcat.exe --version printed '$got', not '$version'"

# sockcat.exe listens; the Linux sockcat connects beside it and sends one message.
tools/sockcat/sockcat_wine.sh --build "$rel_windows" --linux "$rel_linux" \
    --beside 'printf "7 68656c6c6f\n" | sockcat connect 127.0.0.1 7300' \
    listen 7300 --once </dev/null >"$work/listened" 2>"$work/listen.err" ||
    die "sockcat.exe listen failed: $(cat "$work/listen.err")"
[ "$(cat "$work/listened")" = "7 68656c6c6f" ] || die "sockcat.exe listen printed: $(cat "$work/listened")"

# From another directory, absolute paths: the Linux sockcat listens, sockcat.exe connects.
cd "$work" || die "cannot enter $work"
printf '3 0102\n' | "$root/tools/sockcat/sockcat_wine.sh" --build "$windows" --linux "$linux" \
    --beside "sockcat listen 7301 --once > '$work/connected'" connect 127.0.0.1 7301 \
    >/dev/null 2>"$work/connect.err" || die "sockcat.exe connect failed: $(cat "$work/connect.err")"
[ "$(cat "$work/connected")" = "3 0102" ] || die "the Linux listener printed: $(cat "$work/connected")"

# The sandbox itself, with a relative template path.
cd "$(dirname "$windows")" || die "cannot enter $(dirname "$windows")"
base=$(basename "$windows")
got=$("$root/tests/wine/wine_sandbox.sh" run "$base/wine/template" "$base/bin/sockcat.exe" --version) ||
    die "wine_sandbox.sh run with a relative template failed"
[ "$got" = "$version" ] || die "the sandbox's sockcat.exe printed '$got'"
echo "sockcat_wine_test: sockcat.exe by hand, listening and connecting, relative and absolute paths: passed"
