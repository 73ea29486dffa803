#!/bin/sh
# Installs a built tree into a prefix inside it and builds two hosts against
# that prefix the way a user would: examples/minimal_host.c through
# pkg-config, examples/package_host through find_package(rasterin). Both
# read the generated samples; the plain C host's pages must equal the
# reference-host library's byte for byte, and the library host must read
# the CCITT, Deflate and multi-page samples through its decoding streams.
#   sh scripts/check_install.sh [BUILD_DIR]      (default build)
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PREFIX="$BUILD/install-check/prefix"
WORK="$BUILD/install-check/work"
rm -rf "$BUILD/install-check"
mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
PREFIX="$(cd "$PREFIX" && pwd)"

PKG_CONFIG_PATH="$(dirname "$(find "$PREFIX" -name rasterin.pc)")"
export PKG_CONFIG_PATH
libdir="$(pkg-config --variable=libdir rasterin)"
# shellcheck disable=SC2046
${CC:-cc} -std=c11 -Wall -Wextra -Wno-unused-parameter -Werror examples/minimal_host.c \
  $(pkg-config --cflags --libs rasterin) -Wl,-rpath,"$libdir" -o "$WORK/minimal_host"
cmake -S examples/package_host -B "$WORK/package_host" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
ninja -C "$WORK/package_host" >/dev/null
"$PREFIX/bin/rasterin" --version >/dev/null

"$BUILD/bin/rasterin-samples" "$WORK/samples" >/dev/null
failed=0
for f in photo.jpg:1535:3 grey-restarts.jpg:1535:1 rgb-lzw-predictor.tif:1501:3 big-endian.tif:1501:1; do
  name="${f%%:*}"; rest="${f#*:}"; id="${rest%%:*}"; channels="${rest#*:}"
  "$WORK/minimal_host" "$WORK/samples/$name" "$id" "$WORK/$name.pnm" >/dev/null
  "$WORK/package_host/package_host" "$WORK/samples/$name" "$id" "$WORK/$name.pam" >/dev/null
  size="$(head -c 64 "$WORK/$name.pnm" | sed -n 2p)"
  bytes=$(( ${size% *} * ${size#* } * channels ))
  tail -c "$bytes" "$WORK/$name.pnm" >"$WORK/a"
  tail -c "$bytes" "$WORK/$name.pam" >"$WORK/b"
  if ! cmp -s "$WORK/a" "$WORK/b"; then
    echo "!! $name: the C host's rows differ from the reference host's"
    failed=1
  fi
done
for f in bilevel-g4.tif:1 grey-deflate.tif:1 multipage.tif:3; do
  name="${f%:*}"; pages="${f#*:}"
  got=$("$WORK/package_host/package_host" "$WORK/samples/$name" 1501 "$WORK/$name-%d.png" | wc -l)
  if [ "$got" -ne "$pages" ]; then
    echo "!! $name: $got pages, expected $pages"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "install check: both hosts built against the installed prefix and read the samples"
exit "$failed"
