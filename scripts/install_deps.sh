#!/bin/sh
# Installs the Debian packages the build, the tests and the fuzzers need
# (chromium: the conformance page is checked in a headless browser).
# Does nothing when they are all present.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
libgtest-dev libgmock-dev libbenchmark-dev libtiff-dev libtiff-tools libjpeg62-turbo-dev \
libjpeg-turbo-progs libpng-dev zlib1g-dev libdeflate-dev libexpat1-dev nlohmann-json3-dev llvm libimage-exiftool-perl \
chromium"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
