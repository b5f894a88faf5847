#!/usr/bin/env bash
# Installs the Debian packages the project needs, by purpose:
#   setup.sh          what building and running the receiver need (scripts/run.sh);
#   setup.sh package  that, and what building and checking the .deb needs (scripts/package.sh);
#   setup.sh test     all of the above, and what the tests, quality gates, benchmarks and fuzz
#                     targets need (scripts/test.sh, scripts/quality.sh).
# A package goes into the list of the first purpose that needs it. Idempotent: packages already
# present are skipped, and nothing is printed when all are there. As root it installs with
# apt-get, otherwise with sudo; without either it prints the command to run as root.
set -euo pipefail

purpose=${1:-build}

build_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  libboost-dev libhiredis-dev liburiparser-dev nlohmann-json3-dev libqrcodegencpp-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libxtst-dev libx11-dev libx11-xcb-dev libxcb1-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-xkb-dev libxkbcommon-x11-dev libevdev-dev
  libwayland-dev libwayland-bin libxkbcommon-dev wayland-protocols
  # the LibreOffice SDK (cppumaker, the UNO headers and libraries) for the Impress binding
  libreoffice-dev
  fonts-noto-color-emoji
)
package_packages=(
  dpkg-dev file lintian desktop-file-utils appstream man-db
)
test_packages=(
  googletest libgtest-dev libgmock-dev libzbar-dev
  xvfb xauth x11-utils x11-xkb-utils openssl dbus-daemon dbus-bin python3
  sway xwayland xkb-data redis-server
  fonts-noto-mono fonts-noto-core
  chromium
  python3-dbus python3-gi
  mutter xdg-desktop-portal xdg-desktop-portal-gnome wev
  kwin-wayland xdg-desktop-portal-kde qtwayland5
  pipewire wireplumber gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-good
  # the slide show programs whose slide the receiver reads over D-Bus
  pdf-presenter-console okular
  # and Impress, whose slide the receiver reads over UNO
  libreoffice-impress
  # quality gates and benchmarks
  clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev nginx-light wrk linux-perf
  # the relay behind a real HAProxy; its systemd unit checked (systemd-analyze)
  haproxy systemd
  # network namespaces with silent drops (the dead-path tests) and the venue network: bridge,
  # nftables rules, delay and loss in user space
  iproute2 nftables vde-switch vde-wirefilter libvdeplug2
)

case "$purpose" in
  build) wanted=("${build_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [build|package|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$purpose" = test ]; then
  # Some machines carry a Node.js build that bundles npm and conflicts with Debian's npm package.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

install="apt-get update -qq && apt-get install -y -qq --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null; then
  sudo="sudo"
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them as root, then run this again:" >&2
  echo "  su -c '$install'" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
