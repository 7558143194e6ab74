#!/usr/bin/env bash
# Which mirror scripts/fetch-sources.sh takes from an apt configuration: a
# table of configurations, each in a folder of its own.
set -uo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/fetch-sources.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# case name, expected mirror ("" for none), then file=content pairs
check() {
  local name="$1" want="$2"; shift 2
  local etc="$work/$name"
  mkdir -p "$etc/sources.list.d"
  for pair in "$@"; do printf '%s\n' "${pair#*=}" > "$etc/${pair%%=*}"; done
  local got status
  got=$(ZOLVIK_APT_ETC="$etc" ZOLVIK_DEBIAN_MIRROR= bash "$script" --print-mirror 2>/dev/null)
  status=$?
  if [ -z "$want" ] && [ "$status" -ne 0 ] && [ -z "$got" ]; then
    echo "ok: $name: no mirror, refused"
  elif [ -n "$want" ] && [ "$status" -eq 0 ] && [ "$got" = "$want" ]; then
    echo "ok: $name: $got"
  else
    echo "FAILED: $name: wanted '${want:-an error}', got '$got' (exit $status)"
    failed=1
  fi
}

check one-line "http://one.example/debian" \
  "sources.list=deb http://one.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main"
check one-line-with-options "http://two.example/debian" \
  "sources.list=deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://two.example/debian/ bookworm main"
check deb822 "http://three.example/debian" \
  "sources.list.d/debian.sources=Types: deb
URIs: http://three.example/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main"
check deb822-disabled-first "http://five.example/debian" \
  "sources.list.d/debian.sources=Types: deb
URIs: http://four.example/debian
Suites: bookworm
Enabled: no

Types: deb
URIs: http://five.example/debian
Suites: bookworm"
check security-only "" \
  "sources.list=deb http://security.example/debian-security bookworm-security main"
check other-release-only "" \
  "sources.list=deb http://six.example/debian trixie main"
check disabled-file-ignored "" \
  "sources.list.d/old.list.disabled=deb http://seven.example/debian bookworm main"

# The environment still wins over the configuration.
got=$(ZOLVIK_APT_ETC="$work/one-line" ZOLVIK_DEBIAN_MIRROR=http://eight.example/debian bash "$script" --print-mirror)
if [ "$got" = "http://eight.example/debian" ]; then echo "ok: override"; else echo "FAILED: override: $got"; failed=1; fi
exit $failed
