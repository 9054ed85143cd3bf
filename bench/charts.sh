#!/usr/bin/env bash
# Draws the benchmark charts as SVG from the tables that `sockbench --chart-data DIR` writes:
#
#   bench/charts.sh DATA_DIR OUT_DIR
#
# w1-throughput.svg (W1 MB/s by message size, every peer), w2-latency.svg (W2 percentiles),
# w6-viewers.svg (W6 deliveries per healthy viewer) and w7-scale.svg (W7 cost per connection
# by the number of connections), each drawn when its table is there. Needs gnuplot (Debian's
# gnuplot-nox); without it, says so and draws nothing.
set -euo pipefail

data=${1:?usage: bench/charts.sh DATA_DIR OUT_DIR}
out=${2:?usage: bench/charts.sh DATA_DIR OUT_DIR}
if ! command -v gnuplot >/dev/null; then
  echo "charts: gnuplot is not installed (Debian: gnuplot-nox); no charts drawn" >&2
  exit 0
fi
mkdir -p "$out"

# The series of a table: its header's columns after the first.
series() { head -1 "$1" | awk -F'\t' '{ print NF }'; }

common="set terminal svg size 900,520 dynamic enhanced font 'sans,12' background '#ffffff'
set datafile separator '\t'
set datafile missing 'NaN'
set key outside right top
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set style data linespoints
set offsets graph 0.02, graph 0.02, graph 0.08, graph 0.05"

if [ -f "$data/w1-throughput.tsv" ]; then
  gnuplot <<GP
$common
set output '$out/w1-throughput.svg'
set title 'W1: one-way framed TCP throughput (median of the repeats)'
set logscale xy 2
set format x '%.0b%B'
set xlabel 'message size (bytes)'
set ylabel 'MB/s'
set logscale y 10
set format y '%g'
plot for [i=2:$(series "$data/w1-throughput.tsv")] '$data/w1-throughput.tsv' using 1:i title columnheader(i) lw 2
GP
fi

# A chart of clustered bars, one cluster a row of the table: bars TABLE CHART TITLE YLABEL.
bars() {
  [ -f "$data/$1" ] || return 0
  gnuplot <<GP
$common
set output '$out/$2'
set title '$3'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y 10
set ylabel '$4'
set xtics rotate by -30 scale 0
plot for [i=2:$(series "$data/$1")] '$data/$1' using i:xtic(1) title columnheader(i)
GP
}
bars w2-latency.tsv w2-latency.svg 'W2: framed round trips, percentiles (median of the repeats)' \
  'round trip (us)'
bars w6-viewers.tsv w6-viewers.svg 'W6: 64 KiB fan-out, deliveries a second to each healthy viewer' \
  'deliveries/s per healthy viewer'

if [ -f "$data/w7-memory.tsv" ] && [ -f "$data/w7-cpu.tsv" ]; then
  gnuplot <<GP
$common
set terminal svg size 900,1000 dynamic enhanced font 'sans,12' background '#ffffff'
set output '$out/w7-scale.svg'
set multiplot layout 3,1 title 'W7: cost per connection by the number of connections on one listener thread'
set logscale x 10
set xlabel 'connections'
set logscale y 10
set ylabel 'heap bytes per idle connection'
plot for [i=2:$(series "$data/w7-memory.tsv")] '$data/w7-memory.tsv' using 1:i title columnheader(i) lw 2
set ylabel 'server CPU per delivery (us)'
unset logscale y
set yrange [0:*]
plot for [i=2:$(series "$data/w7-cpu.tsv")] '$data/w7-cpu.tsv' using 1:i title columnheader(i) lw 2
set ylabel 'server CPU per accept (us)'
plot for [i=2:$(series "$data/w7-accept-cpu.tsv")] '$data/w7-accept-cpu.tsv' using 1:i title columnheader(i) lw 2
unset multiplot
GP
fi
echo "charts: drawn into $out"
