#!/bin/sh
# Runs the Windows sockcat, sockcat.exe, by hand under Wine, in a sandbox of its own
# (tests/wine/wine_sandbox.sh: a network namespace with nothing but lo, a private copy of the
# build's Wine prefix and a wineserver of its own), so that nothing it does reaches this
# machine's network. Its standard input and output are this script's.
#
#   tools/sockcat/sockcat_wine.sh [--build DIR] [--linux DIR] [--beside 'COMMANDS'] ARG...
#
# ARG...: sockcat.exe's command line (demo, listen, connect, mcast, --version, ...).
# --build DIR: the Windows build tree (default: build/windows-i686 of this checkout), which
#   holds bin/sockcat.exe and the Wine prefix wine/template.
# --beside 'COMMANDS': shell commands run in the same sandbox, the only place from which
#   sockcat.exe can be reached, with the Linux sockcat of --linux DIR (default:
#   build/default) first on their PATH. For `listen PORT` they start once sockcat.exe
#   listens; for `connect HOST PORT` they start first, and sockcat.exe once something listens
#   on PORT. The script then waits for both.
# Paths may be relative to the working directory or absolute. The status is sockcat.exe's,
# or 1 when COMMANDS failed. When Wine cannot start, the script says why.
set -u

die() {
    echo "sockcat_wine: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd) || die "cannot find this script's directory"
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = --inside ]; then
    # In the sandbox: sockcat.exe and the commands beside it.
    exe=$2
    beside=$3
    shift 3
    # The port that the command line names: listen PORT, connect HOST PORT.
    port=
    previous=
    before=
    for word; do
        [ "$previous" = listen ] && port=$word
        [ "$before" = connect ] && port=$word
        [ -n "$port" ] && break
        before=$previous
        previous=$word
    done
    # Waits, at most 60 s (Wine starts slowly), until something listens on the port.
    listening() {
        tries=0
        until ss -ltnH "sport = :$port" | grep -q .; do
            tries=$((tries + 1))
            [ "$tries" -le 1200 ] || die "nothing listens on port $port after 60 s"
            sleep 0.05
        done
    }
    if [ -z "$beside" ]; then
        exec wine "$exe" "$@"
    fi
    [ -n "$port" ] || die "--beside needs listen PORT or connect HOST PORT"
    case " $* " in
    *" listen "*)
        # A background job's input would be /dev/null: sockcat.exe gets this script's.
        exec 3<&0
        wine "$exe" "$@" <&3 &
        windows=$!
        listening
        sh -c "$beside" </dev/null
        side=$?
        wait "$windows"
        status=$?
        ;;
    *)
        sh -c "$beside" </dev/null &
        linux=$!
        listening
        wine "$exe" "$@"
        status=$?
        wait "$linux"
        side=$?
        ;;
    esac
    [ "$side" -eq 0 ] || { echo "sockcat_wine: the commands beside sockcat.exe failed ($side)" >&2; [ "$status" -ne 0 ] || status=1; }
    exit "$status"
fi

build=$root/build/windows-i686
linux=$root/build/default
beside=
while [ $# -gt 0 ]; do
    case $1 in
    --build) [ $# -ge 2 ] || die "--build needs a directory"; build=$2; shift 2 ;;
    --linux) [ $# -ge 2 ] || die "--linux needs a directory"; linux=$2; shift 2 ;;
    --beside) [ $# -ge 2 ] || die "--beside needs commands"; beside=$2; shift 2 ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || die "usage: $0 [--build DIR] [--linux DIR] [--beside 'COMMANDS'] ARG... (sockcat.exe's command line)"

# What Wine needs, each said plainly when it is missing.
command -v wine >/dev/null 2>&1 || die "wine is not installed (tools/install-deps.sh installs wine and wine32:i386)"
[ -d "$build" ] || die "no Windows build at $build: cmake --workflow --preset windows-i686 makes it"
build=$(cd "$build" && pwd)
exe=$build/bin/sockcat.exe
template=$build/wine/template
[ -f "$exe" ] || die "no $exe: cmake --build $build --target sockcat"
[ -f "$template/system.reg" ] ||
    die "no Wine prefix at $template: cmake --build $build --target wine_prefix makes it"
if [ -n "$beside" ]; then
    [ -x "$linux/bin/sockcat" ] || die "no Linux sockcat at $linux/bin for --beside: cmake --workflow --preset default"
    linux=$(cd "$linux" && pwd)
    beside="PATH='$linux/bin':\$PATH; $beside"
fi
exec "$root/tests/wine/wine_sandbox.sh" exec "$template" sh "$here/sockcat_wine.sh" --inside "$exe" "$beside" "$@"
