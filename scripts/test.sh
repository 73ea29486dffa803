#!/bin/sh
# Every test: installs what is missing, builds the project in Release with
# warnings as errors, runs the whole suite, installs it into a prefix inside
# the build tree and builds the example hosts against that prefix; then
# builds it again with AddressSanitizer and UBSan and runs the suite there,
# runs the threads test under ThreadSanitizer (a build of that test alone),
# and ends with a short run of every fuzz target when the fuzzers are built.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
sh scripts/install_deps.sh

# ctest does not print why a test was skipped; its log keeps the reason
# GoogleTest gives on the line after "Skipped".
print_skip_reasons() {
  log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /: Skipped$/{getline; print "skipped " name ": " $0}' "$log"
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRASTERIN_WERROR=ON
ninja -C build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"
print_skip_reasons build
sh scripts/check_install.sh build

if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DRASTERIN_SANITIZE=ON -DRASTERIN_FUZZ=ON -DRASTERIN_BENCH=OFF -DRASTERIN_WERROR=ON
  ninja -C build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS"
  print_skip_reasons build-asan

  # Instances on several threads: only the threads test and what it links.
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRASTERIN_TSAN=ON -DRASTERIN_BENCH=OFF -DRASTERIN_WERROR=ON >/dev/null
  ninja -C build-tsan -j "$JOBS" threads_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/bin/threads_tests
fi
# The short fuzz run explores new inputs, so what it finds differs from run to
# run: a finding is printed with its reproducer (fix it and add it under
# tests/regress) but only fails the run with FUZZ_STRICT=1. The suites above,
# regression cases included, are the gate.
if [ -x scripts/fuzz.sh ] && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  # At most about 5 minutes however many cores run it (see fuzz.sh).
  if ! FUZZ_WALL="${FUZZ_WALL:-300}" sh scripts/fuzz.sh "${FUZZ_SECONDS:-60}"; then
    echo "!! the fuzz run reported findings (see above)"
    if [ "${FUZZ_STRICT:-0}" = "1" ]; then exit 1; fi
  fi
fi
