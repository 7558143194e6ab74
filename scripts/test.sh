#!/usr/bin/env bash
# Every test: the suite under ThreadSanitizer, under AddressSanitizer with
# UndefinedBehaviorSanitizer, the fuzz targets for a minute each, the Windows
# build under Wine, the plain build, and the plain build against the official
# OpenVR SDK header. Any sanitizer report fails the run.
#
# The tests mostly wait (on browsers, time-outs, Wine), so while one stage's
# tests run, the next stages are built in the background at the lowest
# priority (scripts/build-stage.sh). Stages' tests run one after another, so
# no two of them bind UDP port 9999 at once; the timed tests (label "timed")
# run alone, with nothing built beside them, and the fuzz targets last.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's time, printed at the end (docs/building.md keeps the figures).
times=()
stage_started=$SECONDS
stage_name=""
stage() {  # name of the step that starts now
  [ -z "$stage_name" ] || times+=("$(printf '%-22s %4d s' "$stage_name" $((SECONDS - stage_started)))")
  stage_name="$1"
  stage_started=$SECONDS
}

stage deps
bash scripts/deps.sh test
jobs=$(nproc)

# The C and C++ sources keep the project's style (.clang-format).
stage format
echo "=== format"
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror

windows=1
[ "${ZOLVIK_SKIP_WINDOWS:-0}" != 1 ] || windows=0
# The same sources against the official header our declarations follow. It is
# not part of the project: it sits beside the checkout, where there is one.
sdk=0
[ -d ../shared/openvr-sdk-2.12.1 ] && sdk=1

ahead=(build-asan)
[ $windows = 0 ] || ahead+=(build-win)
ahead+=(build-release)
[ $sdk = 0 ] || ahead+=(build-sdk)
ahead+=(build-fuzz)

logs=$(mktemp -d /tmp/zolvik-test.XXXXXX)
builder=""
cleanup() {
  [ -z "$builder" ] || kill "$builder" 2>/dev/null || true
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  rm -rf "$logs"
}
trap cleanup EXIT

# One build after another, each its log and its exit status; the first that
# fails ends the line.
(
  for dir in "${ahead[@]}"; do
    status=0
    nice -n 19 bash scripts/build-stage.sh "$dir" >"$logs/$dir.log" 2>&1 || status=$?
    echo "$status" >"$logs/$dir.status"
    [ "$status" = 0 ] || exit 1
  done
) &
builder=$!

built() {  # build folder: waits for its build from the background, shows its log
  local dir="$1"
  while [ ! -e "$logs/$dir.status" ]; do
    if ! kill -0 "$builder" 2>/dev/null; then
      echo "the background builds ended before $dir was built" >&2
      exit 1
    fi
    sleep 1
  done
  cat "$logs/$dir.log"
  if [ "$(cat "$logs/$dir.status")" != 0 ]; then
    echo "=== $dir: the build failed" >&2
    exit 1
  fi
  grep -h "built in" "$logs/$dir.log" | sed 's/^=== //' >>"$logs/built"
}

if [ $windows = 1 ]; then
  # The Wine prefix the Windows tests share, made while the rest builds.
  WINEPREFIX=$(mktemp -d /tmp/zolvik-wine.XXXXXX)
  export WINEPREFIX WINEDEBUG=-all
  (nice -n 19 timeout 300 wineboot -i >/dev/null 2>&1) &
  wineboot=$!
fi

stage "build-tsan"
bash scripts/build-stage.sh build-tsan

stage "tests tsan"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Two tests at a time: each that binds a shared port, or drives a browser,
# holds a lock of the same name (udp9999, browser).
ctest --test-dir build-tsan --output-on-failure --timeout 300 -LE plain-only -j"$jobs"

stage "wait build-asan"
built build-asan
stage "tests asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -LE plain-only -j"$jobs"

if [ $windows = 1 ]; then
  stage "wait build-win"
  built build-win
  wait "$wineboot" || { echo "wineboot failed or timed out" >&2; exit 1; }
  # One at a time: every test shares one Wine server, which must start inside
  # each test's network namespace.
  stage "tests win"
  ctest --test-dir build-win --output-on-failure --timeout 300 -LE timed
  wineserver -k >/dev/null 2>&1 || true
fi

stage "wait build-release"
built build-release
stage "tests release"
ctest --test-dir build-release --output-on-failure --timeout 300 -LE timed -j"$jobs"

if [ $sdk = 1 ]; then
  stage "wait build-sdk"
  built build-sdk
  stage "tests sdk"
  ctest --test-dir build-sdk --output-on-failure --timeout 300 -LE plain-only -j"$jobs"
else
  echo "=== build-sdk skipped: no official OpenVR SDK header folder at ../shared/openvr-sdk-2.12.1 (beside the project)"
fi
stage "wait build-fuzz"
built build-fuzz
wait "$builder"
builder=""

# Timed against the clock: alone, with nothing built beside them.
stage "timed"
echo "=== timed tests"
if [ $windows = 1 ]; then
  ctest --test-dir build-win --output-on-failure --timeout 300 -L timed
  wineserver -k >/dev/null 2>&1 || true
fi
ctest --test-dir build-release --output-on-failure --timeout 300 -L timed

# Last, as they keep both processors busy: a minute each, two at a time.
stage "fuzz"
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"

stage ""
echo "=== step times (the builds after the first overlap the tests)"
printf '%s\n' "${times[@]}"
cat "$logs/built"
echo "total                  $SECONDS s"
