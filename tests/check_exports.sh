#!/usr/bin/env bash
# The driver library exports HmdDriverFactory alone and needs nothing beyond
# the operating system's own libraries.
set -euo pipefail
lib="$1"
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exports" != "HmdDriverFactory" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|ld-linux*.so.*) ;;
    *) echo "needs a library beyond the system's: $n"; exit 1 ;;
  esac
done
echo "exports: $exports; needs: $(echo $needed)"
