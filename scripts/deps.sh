#!/usr/bin/env bash
# Installs the Debian packages a stage needs, if any are missing:
#   deps.sh build   what scripts/demo.sh builds: the driver and the tools (nlohmann-json for the files they
#                   read), without tests or the bridge
#   deps.sh bridge  that, and what the phone bridge needs (and its source packages, Windows' too)
#   deps.sh test    everything scripts/test.sh needs (the tests, sanitizers, clang, MinGW, Wine, and the three
#                   browser engines phones run: Chromium, Firefox ESR, WebKitGTK under Xvfb)
set -euo pipefail
stage="${1:-build}"

packages=(build-essential cmake nlohmann-json3-dev)
if [ "$stage" = bridge ] || [ "$stage" = test ]; then
  # mbedTLS, qrcodegen, usrsctp and three.js (the PC page) from Debian; civetweb from its source
  # package (dpkg-dev unpacks it), since Debian's build of it has no TLS; patch
  # applies the bridge's changes to it.
  packages+=(libmbedtls-dev libqrcodegencpp-dev libusrsctp-dev libjs-three dpkg-dev patch
             debian-archive-keyring)
fi
if [ "$stage" = test ]; then
  # GTest's CMake package names GMock's libraries too: it needs both installed.
  packages+=(libgtest-dev libgmock-dev python3 libbenchmark-dev clang clang-format libclang-rt-dev locales
             g++-mingw-w64-x86-64-posix wine wine64 chromium iproute2 nftables
             firefox-esr webkit2gtk-driver xvfb)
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
if [ "$stage" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $sudo locale-gen >/dev/null
fi

if [ "$stage" != build ]; then
  # civetweb for every bridge build; mbedTLS, qrcodegen and usrsctp for the
  # Windows one.
  bash "$(dirname "$0")/fetch-sources.sh" civetweb mbedtls qrcodegen usrsctp
fi
