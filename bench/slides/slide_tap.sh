#!/usr/bin/env bash
# Tap to slide number: chromium on the handset page taps Next and Prev against the headless
# receiver with pdfpc and then Okular in front (a five-page deck, its own Xvfb and session bus);
# for each tap the time to its answer and to "Slide N / 5" on the page, p50 and p99, and how many
# answers already carried the new slide. BENCH_TAPS per program (40), one tap a second.
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/tests/support/x11_desk" \
    "$bench_build/tests/support/free_receiver_port"
export LECTERNIX_RECEIVER=$bench_build/src/shell/lecternix-receiver
export LECTERNIX_X11_DESK=$bench_build/tests/support/x11_desk
export LECTERNIX_FREE_RECEIVER_PORT=$bench_build/tests/support/free_receiver_port
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
cd "$bench_root/tests/browser"
node "$bench_root/bench/slides/slide_tap.mjs" "${BENCH_TAPS:-40}"
