#!/bin/sh
# Runs every libFuzzer target for SECONDS (default 60) each, on the
# sanitizer build (build-asan, configured with RASTERIN_FUZZ=ON; built or
# brought up to date here). With the default 60 s the five targets take
# about six minutes whatever the core count.
#
# Environment:
#   JOBS       parallel fuzzing jobs per target (default: all cores)
#   TARGETS    targets to run (default: all of them)
#   FUZZ_BUILD build directory (default build-asan)
#   FUZZ_WORK  corpora, logs and crash artifacts (default $FUZZ_BUILD/fuzz-work,
#              inside the git-ignored build tree, never in the sources)
#
# Seeds: the generated sample files, and the shared corpus when present;
# each target's corpus grows from run to run. Exits non-zero when a target
# fails and prints each crash of this run with its reproducer.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
BUILD="${FUZZ_BUILD:-build-asan}"
JOBS="${JOBS:-$(nproc)}"
WORK="${FUZZ_WORK:-$BUILD/fuzz-work}"
TARGETS="${TARGETS:-tiff_fuzzer jpeg_fuzzer restore_fuzzer decoder_stream_fuzzer codec_fuzzer}"
CORPUS_ROOT="${RASTERIN_CORPUS:-../shared/corpus}"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRASTERIN_SANITIZE=ON -DRASTERIN_FUZZ=ON -DRASTERIN_BENCH=OFF >/dev/null
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "$JOBS" $(for t in $TARGETS; do printf 'bin/%s ' "$t"; done) bin/rasterin-samples >/dev/null

RUN_CRASHES="$WORK/crashes/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$WORK/samples" "$RUN_CRASHES"
"$BUILD/bin/rasterin-samples" "$WORK/samples" >/dev/null 2>&1 || true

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

# seed_mode TARGET MODE_OCTAL PREFIX_BYTES FILES...: as seed, with the first
# control byte (the target's mode bits) set.
seed_mode() {
  target="$1"; mode="$2"; prefix="$3"; shift 3
  dir="$WORK/corpus/$target"
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] || continue
    name=$(cksum < "$f" | cut -d' ' -f1)
    [ -f "$dir/seed-$mode-$name" ] && continue
    { printf "\\$mode"; head -c "$((prefix - 1))" /dev/zero; cat "$f"; } > "$dir/seed-$mode-$name"
  done
}

# Progressive versions of the sample JPEG files (lossless re-encodings), for
# the targets' extension mode.
progressive=""
if command -v jpegtran >/dev/null 2>&1; then
  mkdir -p "$WORK/samples/progressive"
  for f in "$WORK"/samples/*.jpg; do
    [ -f "$f" ] || continue
    out="$WORK/samples/progressive/$(basename "$f")"
    jpegtran -progressive -copy all "$f" > "$out" 2>/dev/null && progressive="$progressive $out"
    jpegtran -progressive -restart 2 -copy all "$f" > "$out.restart.jpg" 2>/dev/null &&
      progressive="$progressive $out.restart.jpg"
  done
fi

tiffs=$(ls "$WORK"/samples/*.tif "$WORK"/samples/*.tiff 2>/dev/null || true)
jpegs=$(ls "$WORK"/samples/*.jpg 2>/dev/null || true)
if [ -d "$CORPUS_ROOT" ]; then
  tiffs="$tiffs $(find "$CORPUS_ROOT/tiff" -type f -size -2M 2>/dev/null | grep -v -i refs || true)"
  jpegs="$jpegs $(find "$CORPUS_ROOT/jpeg" -type f -size -2M 2>/dev/null || true)"
fi
# shellcheck disable=SC2086
seed tiff_fuzzer 4 $tiffs
# shellcheck disable=SC2086
seed jpeg_fuzzer 4 $jpegs
# shellcheck disable=SC2086
seed restore_fuzzer 8 $tiffs
# Mode 16 (jpeg_fuzzer) and 4 | 2 (restore_fuzzer, a JPEG file): every extension on.
# shellcheck disable=SC2086
seed_mode jpeg_fuzzer 020 4 $progressive
# shellcheck disable=SC2086
seed_mode restore_fuzzer 006 8 $progressive
mkdir -p "$WORK/corpus/decoder_stream_fuzzer" "$WORK/corpus/codec_fuzzer"

status=0
for target in $TARGETS; do
  dict=""
  max_len=262144
  case "$target" in
    tiff_fuzzer|restore_fuzzer) dict="-dict=fuzz/tiff.dict" ;;
    jpeg_fuzzer) dict="-dict=fuzz/jpeg.dict" ;;
    codec_fuzzer|decoder_stream_fuzzer) max_len=65536 ;;
  esac
  echo "== $target for ${SECONDS_PER_TARGET}s on $JOBS jobs"
  log="$WORK/$target.log"
  # shellcheck disable=SC2086
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$BUILD/bin/$target" $dict -fork="$JOBS" -ignore_crashes=1 -max_total_time="$SECONDS_PER_TARGET" \
      -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$RUN_CRASHES/$target-" "$WORK/corpus/$target" >"$log" 2>&1; then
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
