#!/bin/sh
# Runs every libFuzzer target for SECONDS (default 60) on all cores, on the
# sanitizer build (build-asan, configured with RASTERIN_FUZZ=ON). Corpora
# and crash artifacts live under build-asan/fuzz-work, outside the sources.
# Seeds: the generated sample files, and the shared corpus when present.
# Exits non-zero and prints each crash with its reproducer when a target
# fails.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
BUILD="${FUZZ_BUILD:-build-asan}"
JOBS="${JOBS:-$(nproc)}"
WORK="$BUILD/fuzz-work"
CORPUS_ROOT="../shared/corpus"

if [ ! -x "$BUILD/bin/tiff_fuzzer" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRASTERIN_SANITIZE=ON -DRASTERIN_FUZZ=ON -DRASTERIN_BENCH=OFF >/dev/null
  ninja -C "$BUILD" -j "$JOBS"
fi

mkdir -p "$WORK/samples" "$WORK/crashes"
if [ -x "$BUILD/bin/rasterin-samples" ]; then
  "$BUILD/bin/rasterin-samples" "$WORK/samples" >/dev/null
fi

# seed TARGET PREFIX_BYTES FILES...: copies each file behind PREFIX_BYTES
# zero control bytes into the target's corpus.
seed() {
  target="$1"; prefix="$2"; shift 2
  dir="$WORK/corpus/$target"
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] || continue
    name=$(printf '%s' "$f" | cksum | cut -d' ' -f1)
    { head -c "$prefix" /dev/zero; cat "$f"; } > "$dir/seed-$name"
  done
}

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
mkdir -p "$WORK/corpus/decoder_stream_fuzzer"

status=0
for target in tiff_fuzzer jpeg_fuzzer decoder_stream_fuzzer restore_fuzzer; do
  dict=""
  case "$target" in
    tiff_fuzzer|restore_fuzzer) dict="-dict=fuzz/tiff.dict" ;;
    jpeg_fuzzer) dict="-dict=fuzz/jpeg.dict" ;;
  esac
  echo "== $target for ${SECONDS_PER_TARGET}s on $JOBS jobs"
  log="$WORK/$target.log"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$BUILD/bin/$target" $dict -fork="$JOBS" -max_total_time="$SECONDS_PER_TARGET" \
      -timeout=20 -rss_limit_mb=2560 -max_len=262144 -print_final_stats=1 \
      -artifact_prefix="$WORK/crashes/$target-" "$WORK/corpus/$target" >"$log" 2>&1; then
    status=1
    echo "!! $target failed; last lines of its log:"
    tail -40 "$log"
  else
    grep -E '^(stat::|#[0-9]+.*DONE|INFO: fuzzed)' "$log" | tail -3 || true
  fi
done

crashes=$(ls "$WORK"/crashes 2>/dev/null || true)
if [ -n "$crashes" ]; then
  status=1
  echo "crash artifacts (reproduce with: $BUILD/bin/<target> <file>):"
  for c in $crashes; do
    echo "  $WORK/crashes/$c"
    od -A x -t x1z "$WORK/crashes/$c" | head -8
  done
fi
exit $status
