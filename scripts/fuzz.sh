#!/bin/sh
# Runs every libFuzzer target for SECONDS (default 60) each on the sanitizer
# build (build-asan, configured with RASTERIN_FUZZ=ON; built or brought up
# to date here). Targets run side by side, at most JOBS at a time, each
# with JOBS / (targets at a time) workers, so the whole step takes about
# ceil(7 / JOBS) x SECONDS plus a few seconds per round: 4 minutes on two
# cores, 2 on four, 1 from seven cores up. FUZZ_WALL caps that by shortening
# each run; the test script sets 300, so its fuzz step takes at most about
# 5 minutes whatever the core count (one core: seven runs of 32 s).
#
# Environment:
#   JOBS       fuzzing processes in total (default: all cores)
#   TARGETS    targets to run (default: all of them)
#   FUZZ_WALL  wall-time cap of the whole run in seconds (default 0: none)
#   FUZZ_BUILD build directory (default build-asan)
#   FUZZ_WORK  corpora, logs and crash artifacts (default $FUZZ_BUILD/fuzz-work,
#              inside the git-ignored build tree, never in the sources)
#
# Seeds: small generated files for every target (bin/fuzz_seeds, control
# bytes included), and the shared corpus's files up to 64 KiB when present;
# each target's corpus grows from run to run. Exits non-zero when a target
# fails and prints each crash of this run with its reproducer.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
BUILD="${FUZZ_BUILD:-build-asan}"
JOBS="${JOBS:-$(nproc)}"
WALL="${FUZZ_WALL:-0}"
WORK="${FUZZ_WORK:-$BUILD/fuzz-work}"
TARGETS="${TARGETS:-tiff_fuzzer jpeg_fuzzer tiff_jpeg_fuzzer exif_fuzzer restore_fuzzer decoder_stream_fuzzer codec_fuzzer}"
CORPUS_ROOT="${RASTERIN_CORPUS:-../shared/corpus}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRASTERIN_SANITIZE=ON -DRASTERIN_FUZZ=ON -DRASTERIN_BENCH=OFF >/dev/null
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "$JOBS" $(for t in $TARGETS; do printf 'bin/%s ' "$t"; done) bin/fuzz_seeds >/dev/null

RUN_CRASHES="$WORK/crashes/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$RUN_CRASHES"
rm -rf "$WORK/seeds"
ASAN_OPTIONS=detect_leaks=1 "$BUILD/bin/fuzz_seeds" "$WORK/seeds" >/dev/null

# seed TARGET PREFIX_BYTES FILES...: copies each file behind PREFIX_BYTES
# zero control bytes into the target's corpus (names by content, so seeding
# again adds nothing).
seed() {
  target="$1"; prefix="$2"; shift 2
  dir="$WORK/corpus/$target"
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] || continue
    name=$(cksum < "$f" | cut -d' ' -f1)
    [ -f "$dir/seed-$name" ] && continue
    { head -c "$prefix" /dev/zero; cat "$f"; } > "$dir/seed-$name"
  done
}

for target in $TARGETS; do
  # shellcheck disable=SC2046
  seed "$target" 0 $(ls "$WORK/seeds/$target"/* 2>/dev/null || true)
done
if [ -d "$CORPUS_ROOT" ]; then
  tiffs=$(find "$CORPUS_ROOT/tiff" -type f -size -64k 2>/dev/null | grep -v -i refs || true)
  jpegs=$(find "$CORPUS_ROOT/jpeg" -type f -size -64k 2>/dev/null || true)
  # shellcheck disable=SC2086
  seed tiff_fuzzer 4 $tiffs
  # shellcheck disable=SC2086
  seed jpeg_fuzzer 4 $jpegs
  # shellcheck disable=SC2086
  seed restore_fuzzer 8 $tiffs
fi

count=$(echo $TARGETS | wc -w)
at_once=$JOBS
[ "$at_once" -gt "$count" ] && at_once=$count
[ "$at_once" -lt 1 ] && at_once=1
workers=$((JOBS / at_once))
[ "$workers" -lt 1 ] && workers=1
rounds=$(( (count + at_once - 1) / at_once ))
seconds=$SECONDS_PER_TARGET
if [ "$WALL" -gt 0 ]; then
  # Each round also spends a few seconds starting up and merging.
  cap=$(( WALL / rounds - 10 ))
  [ "$cap" -lt 10 ] && cap=10
  [ "$seconds" -gt "$cap" ] && seconds=$cap
fi
echo "== fuzzing $count targets for ${seconds}s each, $at_once at a time with $workers workers each"

# run TARGET: one libFuzzer run in fork mode; its status goes to a file.
run() {
  target="$1"
  dict=""
  max_len=65536
  case "$target" in
    tiff_fuzzer|restore_fuzzer) dict="-dict=fuzz/tiff.dict" ;;
    jpeg_fuzzer|tiff_jpeg_fuzzer) dict="-dict=fuzz/jpeg.dict" ;;
    exif_fuzzer) dict="-dict=fuzz/exif.dict"; max_len=16384 ;;
  esac
  log="$WORK/$target.log"
  # shellcheck disable=SC2086
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$BUILD/bin/$target" $dict -fork="$workers" -ignore_crashes=1 -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$RUN_CRASHES/$target-" "$WORK/corpus/$target" >"$log" 2>&1; then
    echo 0 > "$WORK/$target.status"
  else
    echo 1 > "$WORK/$target.status"
  fi
}

set -- $TARGETS
while [ $# -gt 0 ]; do
  batch=""
  n=0
  while [ $# -gt 0 ] && [ $n -lt "$at_once" ]; do
    batch="$batch $1"
    shift
    n=$((n + 1))
  done
  for target in $batch; do run "$target" & done
  wait
done

status=0
for target in $TARGETS; do
  log="$WORK/$target.log"
  echo "== $target"
  if [ "$(cat "$WORK/$target.status" 2>/dev/null || echo 1)" != 0 ]; then
    status=1
    echo "!! $target failed; last lines of its log ($log):"
    tail -40 "$log"
  fi
  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 || true
  echo "   corpus: $(ls "$WORK/corpus/$target" | wc -l) inputs, $(du -sk "$WORK/corpus/$target" | cut -f1) KiB"
done

# Slow units (over 10 s, below the 20 s timeout) are listed, not failures:
# their time depends on the machine. Crashes, leaks, timeouts and OOMs fail.
slow=$(ls "$RUN_CRASHES" 2>/dev/null | grep '^[a-z_]*-slow-unit-' || true)
crashes=$(ls "$RUN_CRASHES" 2>/dev/null | grep -v '^[a-z_]*-slow-unit-' || true)
for c in $slow; do
  echo "slow input (over 10 s): $RUN_CRASHES/$c"
done
if [ -n "$crashes" ]; then
  status=1
  echo "crash artifacts of this run (reproduce with: $BUILD/bin/<target> <file>):"
  for c in $crashes; do
    echo "  $RUN_CRASHES/$c"
    od -A x -t x1z "$RUN_CRASHES/$c" | head -8
  done
fi
rmdir "$RUN_CRASHES" 2>/dev/null || true
exit $status
