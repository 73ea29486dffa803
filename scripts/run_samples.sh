#!/bin/sh
# The main job on the bundled default: builds the project, writes the sample
# images the project generates itself (TIFF in several compressions, a
# multi-page TIFF, JPEG), converts each to PNG and prints its properties.
# A sample that cannot be read is reported and the others still run; the
# exit status is 1 when any failed.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
sh scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j "$JOBS" rasterin_cli rasterin-samples
mkdir -p samples out
build/bin/rasterin-samples samples
failed=""
for f in samples/*; do
  name=$(basename "$f")
  echo "== $name"
  if ! build/bin/rasterin convert "$f" "out/${name%.*}-%d.png" --all || ! build/bin/rasterin info "$f"; then
    failed="$failed $name"
  fi
done
echo "PNG files written to out/"
if [ -n "$failed" ]; then
  echo "could not read:$failed" >&2
  exit 1
fi
