#!/bin/sh
# Builds kvid, writes a line of text with kvid-text on a 640x480 32 bpp virtual
# framebuffer and saves what the screen showed as a PNG file (a BMP file for a
# name ending in .bmp, or when the build has no libpng), saying what it does
# at each step and how to look at the picture.
# Usage: tools/demo.sh [FILE.png|FILE.bmp] [TEXT]
set -e
cd "$(dirname "$0")/.."
say() { echo "demo: $*"; }
out=${1:-$PWD/build/kvid-demo.png}
text=${2:-Hello from kvid}
case $out in /*) ;; *) out=$PWD/$out ;; esac

say "configuring the native build (cmake --preset default)"
cmake --preset default >/dev/null
say "building the library, the tools and the tests (the first time takes a minute)"
cmake --build --preset default -j"$(nproc 2>/dev/null || echo 2)"

case $out in
*.[pP][nN][gG])
    if build/tools/kvid-shot --version | grep -q "no PNG support"; then
        out=${out%.*}.bmp
        say "this build has no PNG support (Debian package libpng-dev); saving a BMP file instead"
    fi
    ;;
esac
rm -f "$out"
say "running kvid-text /dev/fb0 \"$text\" 40 40 3 1 on a virtual 640x480 32 bpp framebuffer (kvid-vfb)"
# kvid-text ends with status 1 after success as well.
status=0
build/vfb/kvid-vfb --size 640x480 --bpp 32 --screenshot "$out" -- \
    build/tools/kvid-text /dev/fb0 "$text" 40 40 3 1 || status=$?
if [ "$status" -ne 1 ] || [ ! -s "$out" ]; then
    echo "demo: failed (kvid-vfb status $status)" >&2
    exit 1
fi
say "the screen is saved as $out"
say "look at it with any image viewer, for instance: xdg-open $out"
