#!/bin/sh
# Builds the API reference of DOXYFILE into a folder of its own, so that it may run beside
# the docs target, and fails on any warning, as the docs target does. Doxygen checks the
# free functions and constants of a header only when the header is documented itself, so
# every header of INPUT must carry a @file comment.
#
#   check_reference.sh DOXYGEN DOXYFILE
set -eu
status=0
for header in $(sed -n 's/^INPUT *= *//p' "$2"); do
    grep -q '^/// @file' "$header" || { echo "$header: error: no /// @file comment"; status=1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
{ cat "$2"; echo "OUTPUT_DIRECTORY = $out"; } | "$1" - || status=1
exit $status
