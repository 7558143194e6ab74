#!/usr/bin/env bash
# The Windows driver exports HmdDriverFactory alone, undecorated, and imports
# nothing but Windows' own libraries.
set -euo pipefail
dll="$1"
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
for i in $imports; do
  case "$i" in
    KERNEL32.DLL|MSVCRT.DLL|WS2_32.DLL) ;;
    *) echo "imports a library beyond Windows' own: $i"; exit 1 ;;
  esac
done
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if [ "$exports" != "HmdDriverFactory" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
echo "exports: $exports; imports: $(echo $imports)"
