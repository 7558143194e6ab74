#!/usr/bin/env bash
# Runs one test of the Windows build: COMMAND... again, twice at most, with a
# fresh Wine server, if Wine's own server failed one of its assertions (Wine
# 8's complete_async_poll in sock.c: Wine's fault, never the program's, as
# its server must not abort whatever a program asks). Any other failure
# stands. The server writes where the program that started it does, so the
# tests print the bridge's output when they fail, assertion included.
set -uo pipefail
out=$(mktemp)
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
# Up to twice more: the first end-to-end case meets it about one run in six,
# and twice running in one run in twenty.
for _ in 1 2; do
  [ "$status" -ne 0 ] && grep -q "wineserver.*Assertion .* failed" "$out" || break
  echo "=== Wine's server failed an assertion (a fault in Wine): the test runs once more"
  wineserver -w
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
done
rm -f "$out"
exit "$status"
