#!/usr/bin/env bash
# Fetches Debian bookworm source packages into the git-ignored build cache
# (.deps-cache/src/NAME), through apt with its own source list and state, so
# the system's apt configuration is left alone and no root is needed.
#   fetch-sources.sh [NAME...]     default: civetweb (the bridge's HTTP, WebSocket and TLS)
# A later Windows build asks for mbedtls and qrcodegen the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
cache="${ZOLVIK_DEPS_CACHE:-$PWD/.deps-cache}"
mirror="${ZOLVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
names=("$@")
[ "${#names[@]}" -gt 0 ] || names=(civetweb)

# Pinned so every machine builds the same code.
declare -A version=(
  [civetweb]=1.15+dfsg-4
  [mbedtls]=2.28.3-1
  [qrcodegen]=1.8.0-1.1
)

apt_dir="$cache/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
updated=0
for name in "${names[@]}"; do
  want="${version[$name]:-}"
  [ -n "$want" ] || { echo "fetch-sources: no pinned version for $name" >&2; exit 2; }
  dest="$cache/src/$name"
  if [ -f "$dest/.version" ] && [ "$(cat "$dest/.version")" = "$want" ]; then
    continue
  fi
  if [ "$updated" = 0 ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/none"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
      > "$apt_dir/sources.list"
    apt-get "${apt_opts[@]}" update -qq
    updated=1
  fi
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "$name=$want" >/dev/null)
  rm -rf "$dest"
  mkdir -p "$cache/src"
  dpkg-source --no-check -x "$work"/*.dsc "$dest" >/dev/null
  echo "$want" > "$dest/.version"
  rm -rf "$work"
  echo "fetched $name $want into $dest"
done
