#!/bin/sh
# Whole-process timing of a batch conversion: 48 photo-sized inputs (LZW
# TIFF and baseline JPEG, 1600 x 1200, written by rasterin-samples) turned
# into PNG files with `rasterin convert IN... -o DIR`, once per job count,
# the job counts alternating for ROUNDS rounds. Prints every run's seconds
# and the median per job count, with the speed-up over --jobs 1.
#
#   sh bench/cli_batch.sh            (BUILD=build, JOBS="1 8", ROUNDS=3, FILES=48)
set -eu
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
JOBS="${JOBS:-1 8}"
ROUNDS="${ROUNDS:-3}"
FILES="${FILES:-48}"
ninja -C "$BUILD" rasterin_cli rasterin-samples >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BUILD/bin/rasterin-samples" --batch "$FILES" "$work/in" >/dev/null

now() { date +%s.%N; }
round=1
while [ "$round" -le "$ROUNDS" ]; do
  for j in $JOBS; do
    rm -rf "$work/out"
    start=$(now)
    "$BUILD/bin/rasterin" convert "$work"/in/* -o "$work/out" --jobs "$j" >/dev/null
    end=$(now)
    echo "$j $start $end" | awk '{ printf "%s %.3f\n", $1, $3 - $2 }' >>"$work/times"
  done
  round=$((round + 1))
done

echo "rasterin convert of $FILES files, $ROUNDS rounds ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg) at the end)"
echo "jobs  seconds per round            median  speed-up"
base=""
for j in $JOBS; do
  runs=$(awk -v j="$j" '$1 == j { printf "%.2f ", $2 }' "$work/times")
  median=$(awk -v j="$j" '$1 == j { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  [ -z "$base" ] && base="$median"
  awk -v j="$j" -v runs="$runs" -v m="$median" -v b="$base" 'BEGIN { printf "%-5s %-30s %6.2f  %5.2fx\n", j, runs, m, b / m }'
done
