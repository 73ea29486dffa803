#!/bin/sh
# Line and branch coverage of the filter's sources (src/) reached by the fuzz
# corpora: builds the fuzz targets with clang's source-based coverage (no
# sanitizers) in build-cov, replays each target's corpus once
# (-runs=0) and prints llvm-cov's summary of src/, per file and in total.
#
# Environment:
#   FUZZ_WORK  where scripts/fuzz.sh kept the corpora (default build-asan/fuzz-work)
#   COV_BUILD  coverage build directory (default build-cov)
#   TARGETS    targets to replay (default: all of them)
#   JOBS       build jobs (default: all cores)
set -eu
cd "$(dirname "$0")/.."
WORK="${FUZZ_WORK:-build-asan/fuzz-work}"
BUILD="${COV_BUILD:-build-cov}"
JOBS="${JOBS:-$(nproc)}"
TARGETS="${TARGETS:-tiff_fuzzer jpeg_fuzzer tiff_jpeg_fuzzer exif_fuzzer restore_fuzzer decoder_stream_fuzzer codec_fuzzer}"
PROFDATA="${LLVM_PROFDATA:-llvm-profdata}"
COV="${LLVM_COV:-llvm-cov}"

flags="-fprofile-instr-generate -fcoverage-mapping"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRASTERIN_FUZZ=ON \
    -DRASTERIN_BENCH=OFF "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "$JOBS" $(for t in $TARGETS; do printf 'bin/%s ' "$t"; done) >/dev/null

profiles="$BUILD/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
objects=""
for target in $TARGETS; do
  corpus="$WORK/corpus/$target"
  [ -d "$corpus" ] || { echo "no corpus for $target in $WORK; run scripts/fuzz.sh first" >&2; continue; }
  echo "== $target: $(ls "$corpus" | wc -l) inputs"
  # %m: one raw profile per binary, merged by the runtime across processes.
  LLVM_PROFILE_FILE="$profiles/$target-%m.profraw" "$BUILD/bin/$target" -runs=0 -timeout=30 \
    -rss_limit_mb=2048 "$corpus" >"$profiles/$target.log" 2>&1 || echo "   $target stopped early (see $profiles/$target.log)"
  objects="$objects -object $BUILD/bin/$target"
done
"$PROFDATA" merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
lib=$(ls "$BUILD"/lib/librasterin.so 2>/dev/null || true)
[ -n "$lib" ] && objects="$objects -object $lib"
# The first object is the positional one llvm-cov wants; the rest follow it.
# shellcheck disable=SC2086
set -- $objects
shift
first="$1"
shift
# shellcheck disable=SC2086
"$COV" report -instr-profile="$profiles/all.profdata" "$first" "$@" "$(pwd)/src"
