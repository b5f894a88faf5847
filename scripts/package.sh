#!/usr/bin/env bash
# Builds the Debian package(s) of the project in build-package/ (Release, no tests, Debian's
# hardening flags) with CPack and checks the receiver's package (tests/package/check_package.sh:
# lintian, desktop file, AppStream file, man pages, contents, a run from a scratch root).
# Leaves build-package/package-check/lecternix-receiver_<version>_<arch>.deb (and the relay's
# package beside it) and prints their paths. LECTERNIX_PACKAGE_MAINTAINER="Name <mail>" sets the
# packages' Maintainer field (cmake/packaging.cmake has the default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package
build=${LECTERNIX_PACKAGE_BUILD_DIR:-build-package}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLECTERNIX_BUILD_TESTS=OFF -DLECTERNIX_BUILD_BENCH=OFF -DLECTERNIX_BUILD_FUZZ=OFF \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    ${LECTERNIX_PACKAGE_MAINTAINER:+"-DLECTERNIX_PACKAGE_MAINTAINER=$LECTERNIX_PACKAGE_MAINTAINER"} \
    >/dev/null
cmake --build "$build"
tests/package/check_package.sh "$build"
echo "Debian packages:"
for deb in "$build"/package-check/*.deb; do echo "  $(realpath "$deb")"; done
