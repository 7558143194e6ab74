#!/usr/bin/env bash
# Fetches Debian bookworm source packages into the git-ignored build cache
# (.deps-cache/src/NAME), through apt with its own source list and state, so
# the system's apt configuration is left alone and no root is needed. The
# mirror is the one the system's apt configuration names for bookworm
# (or $ZOLVIK_DEBIAN_MIRROR).
#   fetch-sources.sh [NAME...]     default: civetweb (the bridge's HTTP, WebSocket and TLS)
#   fetch-sources.sh --print-mirror   the mirror it would use
# The Windows build of the bridge also needs mbedtls, qrcodegen and usrsctp.
set -euo pipefail
cd "$(dirname "$0")/.."
cache="${ZOLVIK_DEPS_CACHE:-$PWD/.deps-cache}"

# The Debian mirror this machine's apt already uses for bookworm: from its
# one-line sources (deb/deb-src lines) or its deb822 .sources files.
configured_mirror() {
  local f etc="${ZOLVIK_APT_ETC:-/etc/apt}"
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" || $1 == "deb-src" {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) == "bookworm") { print $i; exit }
         }' "$f"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # One stanza a paragraph; the first enabled one for bookworm itself.
    awk 'function done() {
           if (!found && uris != "" && enabled && (" " suites " ") ~ / bookworm /) {
             split(uris, u, " "); print u[1]; found = 1
           }
           uris = ""; suites = ""; enabled = 1
         }
         BEGIN { enabled = 1 }
         /^[ \t]*$/ { done(); next }
         /^[ \t]*#/ { next }
         tolower($1) == "uris:" { $1 = ""; uris = $0 }
         tolower($1) == "suites:" { $1 = ""; suites = $0 }
         tolower($1) == "enabled:" { enabled = tolower($2) != "no" }
         END { done() }' "$f"
  done
}
mirror="${ZOLVIK_DEBIAN_MIRROR:-$(configured_mirror | head -1)}"
if [ -z "$mirror" ]; then
  echo "fetch-sources: no Debian bookworm mirror in this machine's apt configuration" \
       "(/etc/apt/sources.list, /etc/apt/sources.list.d/): add one, or set ZOLVIK_DEBIAN_MIRROR=URL" >&2
  exit 1
fi
mirror="${mirror%/}"
if [ "${1:-}" = --print-mirror ]; then
  echo "$mirror"
  exit 0
fi
names=("$@")
[ "${#names[@]}" -gt 0 ] || names=(civetweb)

# Pinned so every machine builds the same code.
declare -A version=(
  [civetweb]=1.15+dfsg-4
  [mbedtls]=2.28.3-1
  [qrcodegen]=1.8.0-1.1
  [usrsctp]=0.9.5.0-2
)
# Where Debian's source package has another name than ours.
declare -A package=(
  [qrcodegen]=qr-code-generator
  [usrsctp]=libusrsctp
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
  rm -rf "$dest"
  mkdir -p "$cache/src"
  if (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "${package[$name]:-$name}=$want" >/dev/null); then
    dpkg-source --no-check -x "$work"/*.dsc "$dest" >/dev/null
  else
    # Some mirrors lack a package's Debian part (its packaging). The upstream
    # tarball alone serves our build when it matches the checksum the .dsc
    # (checked by apt against the signed index) gives for it.
    dsc=$(ls "$work"/*.dsc 2>/dev/null | head -1)
    orig=$(ls "$work"/*.orig.tar.* 2>/dev/null | head -1)
    [ -n "$dsc" ] && [ -n "$orig" ] || { echo "fetch-sources: could not fetch $name $want" >&2; exit 1; }
    sum=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$dsc" | awk -v f="$(basename "$orig")" '$3 == f {print $1}')
    [ -n "$sum" ] && echo "$sum  $orig" | sha256sum -c --quiet - ||
      { echo "fetch-sources: $(basename "$orig") does not match its .dsc" >&2; exit 1; }
    mkdir -p "$dest"
    tar -xf "$orig" -C "$dest" --strip-components=1
    echo "fetch-sources: $name: the mirror has no Debian part; using the upstream tarball" >&2
  fi
  echo "$want" > "$dest/.version"
  rm -rf "$work"
  echo "fetched $name $want into $dest"
done
