#!/bin/sh
# Writes the conformance report: an HTML page (with its images beside it,
# viewable offline) comparing rasterin's rendering of every corpus file with
# libtiff's or libjpeg-turbo's, with a difference map, the figures and a
# verdict per file.
#   sh scripts/conformance_report.sh [OUT_DIR]    (default out/conformance)
# The corpus is read from RASTERIN_CORPUS, else ../shared/corpus.
set -eu
cd "$(dirname "$0")/.."
OUT="${1:-out/conformance}"
JOBS="${JOBS:-$(nproc)}"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C build -j "$JOBS" rasterin-conformance-report >/dev/null
rm -rf "$OUT"
build/bin/rasterin-conformance-report "$OUT"
echo "open $OUT/index.html in a browser"
