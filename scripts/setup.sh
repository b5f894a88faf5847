#!/usr/bin/env bash
# Installs every Debian package the receiver, its tests and its quality gates need.
# Idempotent: packages already present are skipped, and nothing is printed when all are there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  libboost-dev liburiparser-dev nlohmann-json3-dev libqrcodegencpp-dev libicu-dev
  libcurl4-openssl-dev libxtst-dev libx11-dev libevdev-dev
  fonts-noto-color-emoji
  # tests
  googletest libgtest-dev libgmock-dev libzbar-dev
  xvfb xauth x11-utils openssl dbus-daemon dbus-bin python3
  chromium
  # quality gates and benchmarks
  clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev nginx-light wrk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some machines carry a Node.js build that bundles npm and conflicts with Debian's npm package.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
