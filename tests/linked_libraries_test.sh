#!/bin/sh
# The program links OpenCV statically and FFmpeg and Qt as the system's shared
# libraries: no shared OpenCV, nor what Debian's OpenCV drags in, is loaded.
set -eu
program=$1
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed"
for library in libavformat libavcodec libswscale libavutil libQt6Widgets; do
  echo "$needed" | grep -q "^$library\.so" || { echo "FAIL: $library is not linked"; exit 1; }
done
forbidden=$(echo "$needed" | grep -E '^(libopencv|liblapack|libtbb|libGLX|libavdevice)' || true)
[ -z "$forbidden" ] || { echo "FAIL: linked: $forbidden"; exit 1; }
