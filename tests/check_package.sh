#!/usr/bin/env bash
# Unpacks a download and checks it is what a user needs: the driver folder
# ready to register, the programs, the getting-started text; and that its
# binaries pass the same export and import checks as the build tree's.
#   check_package.sh ARCHIVE linux-x64|windows-x64
set -euo pipefail
archive="$1" platform="$2"
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case "$archive" in
  *.zip) python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$archive" "$tmp" ;;
  *.tar.gz) tar -xzf "$archive" -C "$tmp" ;;
  *) echo "unknown archive type: $archive"; exit 1 ;;
esac

top="$(basename "$archive")"; top="${top%.zip}"; top="${top%.tar.gz}"
[ -d "$tmp/$top" ] || { echo "no top folder $top in the archive"; ls "$tmp"; exit 1; }
root="$tmp/$top"

if [ "$platform" = windows-x64 ]; then lib=bin/win64/driver_zolvik_controller.dll; exe=.exe
else lib=bin/linux64/driver_zolvik_controller.so; exe=""; fi

expected=(
  GETTING-STARTED.txt
  zolvik_controller/driver.vrdrivermanifest
  zolvik_controller/resources/input/controller_profile.json
  "zolvik_controller/$lib"
  "bin/zolvik-host$exe"
  "bin/zolvik-phone$exe"
)
[ "${ZOLVIK_PACKAGE_HAS_BRIDGE:-1}" = 1 ] && expected+=("bin/zolvik-bridge$exe")
status=0
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || { echo "missing: $f"; status=1; }
done
# Nothing else: a stray file in the driver folder confuses the runtime's loader.
extra=$(cd "$root" && find . -type f | sed 's|^\./||' | sort | grep -vxF -f <(printf '%s\n' "${expected[@]}") || true)
[ -z "$extra" ] || { echo "unexpected files:"; echo "$extra"; status=1; }
[ "$status" = 0 ] || exit 1

grep -q "vrpathreg adddriver" "$root/GETTING-STARTED.txt"
if [ "$platform" = windows-x64 ]; then
  bash "$here/check_dll.sh" "$root/zolvik_controller/$lib"
  for p in "$root"/bin/*.exe; do bash "$here/check_dll.sh" --program "$p"; done
else
  bash "$here/check_exports.sh" "$root/zolvik_controller/$lib"
  for p in "$root"/bin/*; do
    for n in $(readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$n" in
        libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|ld-linux*.so.*) ;;
        *) echo "$(basename "$p") needs a library beyond the system's: $n"; exit 1 ;;
      esac
    done
  done
fi
echo "package ok: $top"
