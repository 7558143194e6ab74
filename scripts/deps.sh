#!/usr/bin/env bash
# Installs the Debian packages a stage needs, if any are missing:
#   deps.sh build   what building the driver, the tools and the demo needs
#   deps.sh test    everything scripts/test.sh needs (sanitizers, clang, MinGW, Wine, Chromium)
# and fetches the source packages the build compiles itself (scripts/fetch-sources.sh).
set -euo pipefail

# The bridge: mbedTLS and qrcodegen from Debian; civetweb from its source
# package (dpkg-dev unpacks it), since Debian's build of it has no TLS.
packages=(build-essential cmake libgtest-dev libgmock-dev python3
          libmbedtls-dev libqrcodegencpp-dev dpkg-dev debian-archive-keyring)
if [ "${1:-build}" = test ]; then
  packages+=(libbenchmark-dev clang libclang-rt-dev locales nlohmann-json3-dev
             g++-mingw-w64-x86-64-posix wine wine64 chromium iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A comma-decimal locale for the decoder's locale test.
if [ "${1:-build}" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $sudo locale-gen >/dev/null
fi

bash "$(dirname "$0")/fetch-sources.sh" civetweb
