#!/usr/bin/env bash
# Pictures of the handset page with a slide, its notes and the pointer pad, against the real
# receiver with pdfpc in front, on an Xvfb of their own: docs/screenshots/handset-*.png.
# Needs a build (LECTERNIX_BUILD_DIR, default build/), pdfpc, chromium and
# `npm ci --prefix tests/browser`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LECTERNIX_BUILD_DIR:-$root/build}
export LECTERNIX_RECEIVER=$build/src/shell/lecternix-receiver
export LECTERNIX_X11_DESK=$build/tests/support/x11_desk
export LECTERNIX_FREE_RECEIVER_PORT=$build/tests/support/free_receiver_port
cd "$root/tests/browser"
exec "$root/tests/support/with-xvfb.sh" node handset_screenshots.mjs "$root/docs/screenshots"
