#!/usr/bin/env bash
# Whole-process JPEG decoding as a user meets it:
#   rasterin convert --orient none X out.pam
# against
#   djpeg -dct int -nosmooth -outfile out.ppm X.jpg   (same arithmetic, same pixels)
#   tiff2rgba -c none X.tif out.tif                   (JPEG in TIFF: libtiff over libjpeg)
# on 12-megapixel photos generated here: greyscale, 4:2:0, 4:4:4, 4:2:2,
# 4:2:0 with a restart marker after every MCU row (cjpeg), and a JPEG-in-TIFF
# with 64-row strips (ppm2tiff, tiffcp -c jpeg). Nothing is kept afterwards.
#
# Runs alternate between the two programs (ours, peer, ours, ...) so load on
# the machine hits both alike. Reported per case: median wall time and the
# spread (min-max) of each, the speed ratio peer time / our time (above 1.0:
# rasterin is faster), and each program's peak resident memory from
# /usr/bin/time -v.
#
#   bash bench/jpeg_whole_process.sh [BUILD_DIR]     (default build)
#   RUNS=11 WIDTH=4000 HEIGHT=3000 RASTERIN=... bash bench/jpeg_whole_process.sh
set -eu

build=${1:-build}
runs=${RUNS:-7}
width=${WIDTH:-4000}
height=${HEIGHT:-3000}
rasterin=${RASTERIN:-$build/bin/rasterin}
picture=${PICTURE:-$build/bin/rasterin_bench_picture}

for tool in "$rasterin" "$picture"; do
  [ -x "$tool" ] || { echo "missing $tool (build the project first)" >&2; exit 1; }
done
for tool in cjpeg djpeg ppm2tiff tiffcp tiff2rgba; do
  command -v "$tool" >/dev/null || { echo "missing $tool (libjpeg-turbo-progs, libtiff-tools)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$picture" "$width" "$height" 3 "$work/photo.ppm"
"$picture" "$width" "$height" 1 "$work/photo.pgm"
cjpeg -quality 85 -grayscale -outfile "$work/grey.jpg" "$work/photo.pgm"
cjpeg -quality 85 -sample 2x2 -outfile "$work/ycc420.jpg" "$work/photo.ppm"
cjpeg -quality 85 -sample 1x1 -outfile "$work/ycc444.jpg" "$work/photo.ppm"
cjpeg -quality 85 -sample 2x1 -outfile "$work/ycc422.jpg" "$work/photo.ppm"
cjpeg -quality 85 -sample 2x2 -restart 1 -outfile "$work/ycc420_restart_rows.jpg" "$work/photo.ppm"
ppm2tiff "$work/photo.ppm" "$work/photo.tif"
tiffcp -c jpeg:85 -r 64 "$work/photo.tif" "$work/tiff_jpeg_ycc420.tif"
rm -f "$work/photo.ppm" "$work/photo.pgm" "$work/photo.tif"

# Milliseconds one command takes (output discarded).
elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

# "median min max" of the numbers on stdin.
summary() {
  sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

# Peak resident memory in MB of one run.
peak_mb() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }'
}

printf '%-22s %-24s %-24s %-7s %-10s %-10s\n' case "rasterin ms (min-max)" "peer ms (min-max)" ratio "ours MB" "peer MB"
for name in grey ycc420 ycc444 ycc422 ycc420_restart_rows tiff_jpeg_ycc420; do
  if [ "$name" = tiff_jpeg_ycc420 ]; then
    input="$work/$name.tif"
    peer=(tiff2rgba -c none "$input" "$work/peer.tif")
  else
    input="$work/$name.jpg"
    peer=(djpeg -dct int -nosmooth -outfile "$work/peer.ppm" "$input")
  fi
  ours=("$rasterin" convert --orient none "$input" "$work/ours.pam")
  # One untimed run each to fill the page cache.
  elapsed_ms "${ours[@]}" >/dev/null
  elapsed_ms "${peer[@]}" >/dev/null
  : >"$work/ours.ms"
  : >"$work/peer.ms"
  for _ in $(seq "$runs"); do
    elapsed_ms "${ours[@]}" >>"$work/ours.ms"
    elapsed_ms "${peer[@]}" >>"$work/peer.ms"
  done
  read -r om omin omax < <(summary <"$work/ours.ms")
  read -r pm pmin pmax < <(summary <"$work/peer.ms")
  ratio=$(awk -v o="$om" -v p="$pm" 'BEGIN { printf "%.2f", p / o }')
  printf '%-22s %-24s %-24s %-7s %-10s %-10s\n' "$name" "$om ($omin-$omax)" "$pm ($pmin-$pmax)" "$ratio" \
    "$(peak_mb "${ours[@]}")" "$(peak_mb "${peer[@]}")"
done
