#!/usr/bin/env bash
# Measures two revisions side by side: builds sockbench of both (Release, in
# build/compare/), then runs the chosen workloads with each build in turn, ROUNDS rounds,
# the build that goes first alternating from round to round, so that both meet the same
# load. Prints, for every socketlib row, the median over the rounds of each build and their
# ratio (new / old).
#
#   bench/compare.sh OLD NEW [ROUNDS] [sockbench options...]
#   bench/compare.sh main~3 main 10 --workloads w1,w5
#
# The W1 rows compare messages/s and CPU per message (tx + rx); the W5 rows delivered
# messages/s and the receiver's CPU per message offered. Every run also times the raw-socket
# floor in the same process, so "x floor" of both builds is printed too. W5 needs a network
# namespace (root, or user namespaces), as for bench/run.sh.
set -euo pipefail

usage="usage: bench/compare.sh OLD NEW [ROUNDS] [sockbench options...]"
old=${1:?$usage}
new=${2:?$usage}
rounds=${3:-8}
shift $(($# < 3 ? $# : 3))
[ $# -gt 0 ] || set -- --workloads w1,w5
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/compare"
mkdir -p "$work/runs"
rm -f "$work"/runs/*.md

build() {  # $1: name, $2: source tree
  cmake -S "$2" -B "$work/$1" -DCMAKE_BUILD_TYPE=Release -DSOCKETLIB_BUILD_BENCH=ON \
        -DSOCKETLIB_BUILD_TESTS=OFF -DSOCKETLIB_BUILD_EXAMPLES=OFF -DSOCKETLIB_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$work/$1" -j8 --target sockbench >/dev/null
}
for b in old new; do
  rm -rf "$work/src-$b"
  mkdir -p "$work/src-$b"
  git -C "$root" archive "${!b}" | tar -x -C "$work/src-$b"
  build "$b" "$work/src-$b"
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  order=(new old)
  ((r % 2 == 0)) && order=(old new)
  for b in "${order[@]}"; do
    "$work/$b/bin/sockbench" --repeats 1 --peers socketlib "$@" --out "$work/runs/$b-$r.md" >/dev/null 2>&1
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# One line per socketlib row of a run: build, row name, then its figures, units resolved
# (seconds, messages/s).
rows() {
  awk -v build="$1" -F' *\\| *' '
    function num(text,   n, u) {
      n = text + 0; u = text; sub(/^[0-9.]+ ?/, "", u)
      if (u == "k") n *= 1e3; else if (u == "M") n *= 1e6
      else if (u == "ns") n *= 1e-9; else if (u == "us") n *= 1e-6; else if (u == "ms") n *= 1e-3
      return n
    }
    /^## W1/ { w = "W1" } /^## W[2-4]/ { w = "" } /^## W5/ { w = "W5" } /^## [^W]/ { w = "" }
    /^### / { kind = $0; sub(/^### /, "", kind); sub(/ \(.*/, "", kind) }
    w == "W1" && $4 == "socketlib" { print build "|W1 " $2 "|" num($5) "|" num($8) + num($9) "|" $7 }
    w == "W5" && $3 == "socketlib" { o = $2; sub(/ \(.*/, "", o); print build "|W5 " kind " " o "|" num($5) "|" num($10) "|" $9 }
  ' "$2"
}
for f in "$work"/runs/*.md; do
  b=$(basename "$f"); rows "${b%%-*}" "$f"
done | awk -F'|' '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { key = $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    rate[$1, key] = rate[$1, key] " " $3; cpu[$1, key] = cpu[$1, key] " " $4
    floor[$1, key] = floor[$1, key] " " ($5 + 0) }
  END {
    printf "| row | msg/s old | msg/s new | new/old | CPU/msg old | CPU/msg new | new/old | x floor old | x floor new |\n"
    printf "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"
    for (i = 1; i <= n; i++) {
      k = order[i]
      ro = median(rate["old", k]); rt = median(rate["new", k])
      co = median(cpu["old", k]); ct = median(cpu["new", k])
      printf "| %s | %.4g | %.4g | %.3f | %.3g us | %.3g us | %.3f | %.2fx | %.2fx |\n", k, ro, rt,
             (ro > 0 ? rt / ro : 0), co * 1e6, ct * 1e6, (co > 0 ? ct / co : 0),
             median(floor["old", k]), median(floor["new", k])
    }
  }'
