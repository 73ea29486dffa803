#!/bin/sh
# Every test: installs what is missing, builds the project, runs the whole
# suite, then builds it again with AddressSanitizer and UBSan and runs the
# suite there too (plus a short run of every fuzz target when the fuzzers
# are built).
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
sh scripts/install_deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRASTERIN_SANITIZE=ON -DRASTERIN_FUZZ=ON -DRASTERIN_BENCH=OFF
  ninja -C build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS"
fi
# The short fuzz run explores new inputs, so what it finds differs from run to
# run: a finding is printed with its reproducer (fix it and add it under
# tests/regress) but only fails the run with FUZZ_STRICT=1. The suites above,
# regression cases included, are the gate.
if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  if ! sh scripts/fuzz.sh "${FUZZ_SECONDS:-60}"; then
    echo "!! the fuzz run reported findings (see above)"
    if [ "${FUZZ_STRICT:-0}" = "1" ]; then exit 1; fi
  fi
fi
