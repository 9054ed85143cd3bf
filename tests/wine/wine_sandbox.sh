#!/bin/sh
# Runs Windows programs under Wine so that nothing they do reaches this machine's network.
#
# Under Wine a program's sockets are made by its wineserver, in the wineserver's network
# namespace, not the program's. So each run gets a namespace of its own (loopback only, the
# multicast range routed to it), a private copy of the Wine prefix and a wineserver of its
# own started inside that namespace; before the program starts, the namespace is checked to
# hold nothing but lo, and no other wineserver may serve the private prefix. Afterwards that
# wineserver, and with it every Wine process of the run, is stopped by its process id.
#
#   wine_sandbox.sh prefix TEMPLATE              makes the template prefix that runs copy
#   wine_sandbox.sh run TEMPLATE PROGRAM ARG...     runs the Windows PROGRAM (the tests' emulator)
#   wine_sandbox.sh exec TEMPLATE COMMAND ARG...    runs the Linux COMMAND in the same sandbox,
#                                                   with WINEPREFIX set, so that Windows and
#                                                   Linux programs can meet on its loopback
#
# Each run also gets a process namespace of its own, whose first process is this script: when
# it ends, or is killed (a test's time-out), the system ends every Wine process of the run.
#
# Where no namespace can be made the run is skipped (exit 77), except under CI (CI=true),
# where that is a failure.
set -u

die() {
    echo "wine_sandbox: $*" >&2
    exit 1
}

unavailable() {
    if [ "${CI:-}" = true ]; then
        die "FAILED: $1 (a skip is not allowed under CI)"
    fi
    echo "wine_sandbox: SKIPPED: $1" >&2
    exit 77
}

# Runs this script again as "$@" inside new network and process namespaces.
enter_namespace() {
    command -v ip >/dev/null 2>&1 || unavailable "the ip command (iproute2) is not installed"
    command -v wine >/dev/null 2>&1 || unavailable "wine is not installed"
    namespaces="--net --pid --fork --kill-child"
    if unshare $namespaces true 2>/dev/null; then
        exec unshare $namespaces sh "$0" "$@"
    fi
    if unshare --user --map-root-user $namespaces true 2>/dev/null; then
        exec unshare --user --map-root-user $namespaces sh "$0" "$@"
    fi
    unavailable "cannot create a network namespace (needs root, or unprivileged user namespaces)"
}

# Inside the new namespace: loopback up, and nothing else there.
check_namespace() {
    ip link set lo up || die "cannot bring lo up"
    ip route add 224.0.0.0/4 dev lo || die "cannot route multicast to lo"
    interfaces=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | tr '\n' ' ')
    [ "$interfaces" = "lo " ] || die "the namespace holds more than lo: $interfaces"
    if [ -r /proc/1/ns/net ]; then
        [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
            die "not in a network namespace of its own"
    fi
}

# The name of the directory through which a wineserver serves prefix $1 (its working
# directory): server-<device>-<inode> of the prefix, in hexadecimal.
server_dir_name() {
    set -- $(stat -c '%d %i' "$1")
    printf 'server-%x-%x' "$1" "$2"
}

# The process ids (as this machine numbers them) of every wineserver that serves the prefix
# whose directory name is $1.
servers_of() {
    find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "*/$1" 2>/dev/null | cut -d/ -f3
}

# The number that the process namespace of this run gives to the process with id $1.
pid_here() {
    sed -n 's/^NSpid:.*[[:space:]]\([0-9][0-9]*\)$/\1/p' "/proc/$1/status" 2>/dev/null
}

# Starts the wineserver of prefix $1 inside these namespaces and waits until it serves; sets
# server_pid. Refuses when any wineserver serves that prefix already. What the server says
# goes to $1.log, and is shown when it does not start.
start_server() {
    dir_name=$(server_dir_name "$1")
    [ -z "$(servers_of "$dir_name")" ] || die "another wineserver serves $1"
    WINEPREFIX=$1 wineserver --foreground --persistent=5 </dev/null >"$1.log" 2>&1 &
    server_pid=$!
    # A bounded wait for the server's socket: a client started before it would start a
    # server of its own.
    tries=0
    while :; do
        kill -0 "$server_pid" 2>/dev/null ||
            die "the wineserver of $1 did not start: $(cat "$1.log" 2>/dev/null)"
        found=$(servers_of "$dir_name")
        if [ -n "$found" ] && [ -S "/proc/$found/cwd/socket" ] 2>/dev/null; then
            break
        fi
        tries=$((tries + 1))
        [ "$tries" -le 400 ] || die "the wineserver of $1 did not come up within 20 s"
        sleep 0.05
    done
    # Exactly one server for the prefix: the one started here, in this network namespace.
    [ "$(echo "$found" | wc -w)" -eq 1 ] && [ "$(pid_here "$found")" = "$server_pid" ] ||
        die "another wineserver serves $1"
    [ "$(readlink "/proc/$found/ns/net")" = "$(readlink /proc/self/ns/net)" ] ||
        die "the wineserver of $1 is outside this namespace"
}

# Stops the wineserver that start_server started, and with it the Wine processes it serves.
stop_server() {
    [ -n "${server_pid:-}" ] || return 0
    WINEPREFIX=$1 wineserver --kill >/dev/null 2>&1 || kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
}

export WINEDEBUG=-all
# No Mono or Gecko: the programs are native console programs. No USB or HID bus drivers: a
# sandbox has no such devices, and the driver host that starts them with every run has
# crashed inside Wine's device creation under load, failing a test that had passed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winebus.sys,wineusb.sys="

# Wine takes only an absolute WINEPREFIX: a template named relative to the working directory
# is made absolute before anything else.
absolute() {
    case $1 in
    /*) echo "$1" ;;
    *) echo "$PWD/$1" ;;
    esac
}

case "${1:-}" in
prefix)
    [ $# -eq 2 ] || die "usage: $0 prefix TEMPLATE"
    enter_namespace prefix-inside "$(absolute "$2")"
    ;;
prefix-inside)
    template=$2
    check_namespace
    work="$template.new"
    rm -rf "$work" && mkdir -p "$work" || die "cannot make $work"
    trap 'stop_server "$work"; rm -rf "$work" "$work.log"' EXIT
    trap 'exit 1' INT TERM HUP
    start_server "$work"
    WINEPREFIX=$work wineboot --update </dev/null >/dev/null 2>&1 || die "wineboot failed"
    stop_server "$work"
    rm -rf "$template" && mv "$work" "$template" || die "cannot move $work to $template"
    # The server's log tells only why a server did not start; this one did.
    rm -f "$work.log"
    trap - EXIT
    ;;
run | exec)
    [ $# -ge 3 ] || die "usage: $0 $1 TEMPLATE PROGRAM [ARG...]"
    mode=$1
    template=$(absolute "$2")
    [ -f "$template/system.reg" ] || die "no template prefix at $template (build the wine_prefix target)"
    shift 2
    # The private prefix is named after this process, which stays the run's until it ends:
    # the prefix of a run that was killed is known by its process being gone.
    for old in "$template".run.*; do
        [ -d "$old" ] && ! kill -0 "${old##*.run.}" 2>/dev/null && rm -rf "$old" "$old.log"
    done
    prefix="$template.run.$$"
    rm -rf "$prefix" && mkdir "$prefix" || die "cannot make a private prefix"
    enter_namespace run-inside "$mode" "$template" "$prefix" "$@"
    ;;
run-inside)
    mode=$2
    template=$3
    prefix=$4
    shift 4
    check_namespace
    trap 'stop_server "$prefix"; rm -rf "$prefix" "$prefix.log"' EXIT
    trap 'exit 1' INT TERM HUP
    # The prefix's files are shared with the template, apart from the registry, which the
    # wineserver writes back.
    cp -al "$template/." "$prefix/" || die "cannot copy the prefix"
    for reg in "$prefix"/*.reg; do
        cp --remove-destination "$template/${reg##*/}" "$reg" || die "cannot copy $reg"
    done
    start_server "$prefix"
    if [ "$mode" = run ]; then
        WINEPREFIX=$prefix wine "$@"
    else
        WINEPREFIX=$prefix "$@"
    fi
    status=$?
    exit $status
    ;;
*)
    die "usage: $0 prefix TEMPLATE | run TEMPLATE PROGRAM [ARG...] | exec TEMPLATE COMMAND [ARG...]"
    ;;
esac
