#!/usr/bin/env bash
# The Windows driver exports HmdDriverFactory alone, undecorated, and imports
# nothing but Windows' own libraries. With --program, a program: it may use a
# few more of Windows' own libraries, and exports nothing that matters.
#   check_dll.sh [--program] FILE
set -euo pipefail
program=0
if [ "$1" = --program ]; then program=1; shift; fi
file="$1"
dump=$(x86_64-w64-mingw32-objdump -p "$file")
imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
for i in $imports; do
  case "$i" in
    KERNEL32.DLL|MSVCRT.DLL|WS2_32.DLL) ;;
    ADVAPI32.DLL|BCRYPT.DLL|IPHLPAPI.DLL|SHELL32.DLL|USER32.DLL|CRYPT32.DLL|OLE32.DLL|OLEAUT32.DLL)
      [ "$program" = 1 ] || { echo "the driver imports $i"; exit 1; } ;;
    *) echo "imports a library beyond Windows' own: $i"; exit 1 ;;
  esac
done
if [ "$program" = 1 ]; then
  echo "$(basename "$file") imports: $(echo $imports)"
  exit 0
fi
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if [ "$exports" != "HmdDriverFactory" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
echo "exports: $exports; imports: $(echo $imports)"
