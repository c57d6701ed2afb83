#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
# This is the one list of dependencies; the README and .ci/run both call it.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries of the agent
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev libsystemd-dev
  libcurl4-openssl-dev
  # the settings application
  libgtk-4-dev libadwaita-1-dev libxml2-utils desktop-file-utils
  # tests
  libgtest-dev googletest zlib1g-dev util-linux iproute2 procps clang libclang-rt-14-dev
  # end-to-end and benchmark peers
  chromium chromium-driver python3-selenium wrk nginx-light curl
  dbus dbus-daemon python3-dbusmock cups-ipp-utils avahi-daemon
  xvfb xauth at-spi2-core python3-pyatspi gir1.2-atspi-2.0 xdotool imagemagick x11-utils openbox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
