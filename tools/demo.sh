#!/bin/sh
# Builds kvid, writes a line of text with kvid-text on a 640x480 32 bpp virtual
# framebuffer and saves the screen as a BMP file, whose path it prints.
# Usage: tools/demo.sh [FILE.bmp] [TEXT]
set -e
cd "$(dirname "$0")/.."
out=${1:-$PWD/build/kvid-text.bmp}
text=${2:-Hello from kvid}
cmake --preset default >/dev/null
cmake --build --preset default -j4 >/dev/null
rm -f "$out"  # BMP files are written in place, not truncated
# kvid-text ends with status 1 after success as well.
status=0
build/vfb/kvid-vfb --size 640x480 --bpp 32 --screenshot "$out" -- \
    build/tools/kvid-text /dev/fb0 "$text" 40 40 3 1 || status=$?
if [ "$status" -ne 1 ] || [ ! -s "$out" ]; then
    echo "demo failed (status $status)" >&2
    exit 1
fi
echo "screen saved as $out"
