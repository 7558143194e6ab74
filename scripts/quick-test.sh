#!/usr/bin/env bash
# The developers' quick loop: the plain build once, then every test but the
# slow ones (browsers, Wine, the 30 s waits, the stress run, the package):
# a few minutes. scripts/test.sh runs them all, under every build.
#   quick-test.sh [ctest arguments...]     e.g. -R bridge to narrow it further
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build-quick -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-quick -j"$(nproc)"
ctest --test-dir build-quick --output-on-failure --timeout 120 -LE slow "$@"
