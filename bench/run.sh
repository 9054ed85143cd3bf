#!/usr/bin/env bash
# Builds the benchmarks (Release, SOCKETLIB_BUILD_BENCH=ON, in build/bench) and runs the
# whole set: sockbench (every workload, every peer found, 5 repeats) and the wire
# micro-benchmarks; writes BENCHMARKS.md at the top of the tree: method, machine, the
# charts (SVG, drawn by bench/charts.sh into docs/bench/ when gnuplot is installed), the
# tables, and the notes of bench/NOTES.md.
#
#   bench/run.sh            the whole set (about six minutes on a 15-core machine)
#   bench/run.sh --quick    a smoke run of a few seconds; BENCHMARKS.md is left alone
#
# Environment: SOCKETLIB_BENCH_BUILD_DIR (default build/bench), SOCKETLIB_BENCH_OUT
# (default BENCHMARKS.md). ZeroMQ and nng rows need Debian's libzmq3-dev and libnng-dev;
# the multicast workload needs a network namespace (root, or user namespaces).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SOCKETLIB_BENCH_BUILD_DIR:-$root/build/bench}"
out="${SOCKETLIB_BENCH_OUT:-$root/BENCHMARKS.md}"
quick=0
for arg in "$@"; do
  [ "$arg" = "--quick" ] && quick=1
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSOCKETLIB_BUILD_BENCH=ON \
      -DSOCKETLIB_BUILD_TESTS=OFF -DSOCKETLIB_BUILD_EXAMPLES=OFF -DSOCKETLIB_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target sockbench wire_bench >/dev/null

if [ "$quick" = 1 ]; then
  "$build/bin/sockbench" "$@"
  "$build/bin/wire_bench" --benchmark_min_time=0.01
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The tree as it was built.
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit with local changes"
fi
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u '+%Y-%m-%d %H:%M UTC')"
status=0
mkdir -p "$work/charts"
"$build/bin/sockbench" "$@" --out "$work/sockbench.md" --chart-data "$work/charts" >/dev/null || status=$?
"$build/bin/wire_bench" --benchmark_min_time=0.5 --benchmark_format=csv >"$work/micro.csv" 2>/dev/null || status=$?
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# The charts of this run only: none of an earlier run stays behind.
charts="$root/docs/bench"
rm -f "$charts"/*.svg
"$root/bench/charts.sh" "$work/charts" "$charts"

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }

{
  cat <<EOF
# Benchmarks

Written by \`bench/run.sh\` (see the README); the notes at the end come from
\`bench/NOTES.md\`. Every figure is a ratio against peers run in the same sockbench run, on
loopback; absolute times are this machine's only.

## Method

- \`sockbench\` runs each workload with every peer in turn, repeat after repeat (5 repeats,
  interleaved, every other repeat in the reverse order), and reports the median of the
  repeats and its ratio to the floor. Each run sets up its own connections, sends a
  warm-up (a twentieth of the count, at most 1000 messages), and times the rest: from the
  sender's first timed message to the receiver's last one.
- Peers: **raw-2send**, the floor: plain blocking sockets doing exactly what the wire design
  spells out (TCP_NODELAY; the 8-byte header in its own send, held back with MSG_MORE when a
  body follows; the body from the caller's memory in sends of at most 1 MiB; one 4096-byte
  read per epoll readiness, the design's read for frames that fit its 8192-byte buffer;
  frames delivered in place). socketlib reads longer frames at their own pace (see the
  notes), so from 64 KiB the floor is no longer a bound on it. **raw-writev**, the loopback ceiling
  without batching: one gather send per frame, blocking 64 KiB reads. **zeromq**: PUSH/PULL
  one way, REQ/REP for round trips (zero-copy sends from 64 KiB). **nng**: pair0 both ways.
  ZeroMQ and nng carry no data type. **socketlib-queued** (W1-W3): the same endpoints with a
  send queue on every sending socket (\`SetSendQueue\`, 4 MiB, or two messages when they
  are longer); the sender waits on its loop for room before each message, so that none is
  dropped, and for its queue to drain at the end of the warm-up and of the timed phase.
- Each end of every run is a process of its own, for every peer, socketlib included: for
  each run sockbench forks and executes itself once per end (sender, receiver, round-trip
  server and client, fan-out server and its clients), hands each its control pipes (the
  listener's port, "the warm-up is in", "the last message is in") and a pipe for its
  figures, and combines what they send back. No two ends share a heap, a cache or a
  library's I/O threads; ZeroMQ and nng get a context or socket set per process. The
  timed phase runs on the system-wide monotonic clock, from the sender's first timed
  message to the receiver's last one. \`sockbench --in-process\` runs both ends as
  threads of one process instead (for profiling); these tables were not made that way.
  W5's sender is the same plain socket for every receiver and shares the receiver's
  process.
- Peak RSS is each end's process's peak resident memory during the run (the kernel's
  high-water mark, reset when the process starts its role) above its size at the start.
- W4's small messages (under 2984 bytes) are one packet each and never paced; the 1 MiB
  rows measure the 5 ms pacing and nothing else.
- W5 runs in a child \`sockbench\` re-executed under \`unshare --net\`, with \`lo\` up and
  224.0.0.0/4 routed to it; no datagram leaves that namespace.
- Micro-benchmarks: Google Benchmark over the pure wire code, fed from memory; allocations
  are counted by replacing malloc, calloc and realloc in the benchmark program.
- The machine is shared: its load average is given below. Interleaving spreads a busy phase
  over all peers alike, but a ratio within about 15% of 1 is within the run-to-run noise.
  The targets table gives, beside the ratio of the medians, the range and the median of the
  ratios of the repeats taken pairwise (each repeat of one peer against the same repeat of
  the other); whether a target is met is decided on the medians.
- The machine is a virtual one, and its host moves the processors between the host's
  cache domains every few seconds: two processors hand a cache line over in about 100 ns
  or in 400-500 ns (the \`cache_pairs\` target of the benchmarks), and every peer's rates
  from 256 KiB up rise or fall 1.4-2x with it (the notes, "W1 from 256 KiB up"). A repeat
  lands in one state or the other, which no placement inside the machine can choose.
  \`sockbench --split-cpus\` binds each end to a share of its own of the processors, the
  same for every peer, for measuring placement; these tables were made without it.

## Machine

- Run: $started, commit $commit.
- $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1), $(nproc) processors;
  $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) of memory;
  Linux $(uname -r); $(c++ --version | head -1).
- Load average (1, 5, 15 min) before the run: $load_before; after: $load_after.
- ZeroMQ $(version libzmq3-dev), nng $(version libnng-dev), Google Benchmark $(version libbenchmark-dev).

EOF
  if ls "$charts"/*.svg >/dev/null 2>&1; then
    echo "## Charts"
    echo
    for chart in "$charts"/*.svg; do
      name="$(basename "$chart" .svg)"
      echo "![$name](docs/bench/$name.svg)"
      echo
    done
  fi
  cat "$work/sockbench.md"
  cat <<'EOF'
## Micro-benchmarks of the wire code

Time and heap allocations per message in the steady state (the argument is the message
size in bytes). The frame reader's and the packet stream reader's sources copy each read
out of memory, as the receive call would; that copy is most of their time.

| benchmark | message bytes | ns/msg | allocs/msg | reads/msg | packets/msg |
| --- | --- | --- | --- | --- | --- |
EOF
  # The header names the columns; the counters follow the fixed ones.
  awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i } next }
    $1 ~ /^"BM_/ {
      name = $1; gsub(/"/, "", name); n = split(name, part, "/");
      size = (n > 1) ? part[2] : "-";
      reads = $col["reads/msg"]; packets = $col["packets/msg"];
      printf "| %s | %s | %.1f | %.4g | %s | %s |\n", part[1], size, $col["ns/msg"] * 1e9, $col["allocs/msg"],
             (reads + 0 == 0 ? "-" : sprintf("%.4g", reads)), (packets + 0 == 0 ? "-" : sprintf("%.4g", packets))
    }' "$work/micro.csv"
  echo
  cat "$root/bench/NOTES.md"
} >"$out"

echo "wrote $out"
exit "$status"
