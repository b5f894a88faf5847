#!/usr/bin/env bash
# Runs a command inside a fresh Xvfb server on a free display number, then stops that server.
# Usage: with-xvfb.sh command [args...]   (DISPLAY is set for the command)
set -euo pipefail
displayfile=$(mktemp)
# -noreset: without it the server resets whenever its last client leaves, and a test that
# connects at that moment is refused.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$displayfile" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do
  [ -s "$displayfile" ] && break
  sleep 0.05
done
[ -s "$displayfile" ] || { echo "with-xvfb.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$displayfile")"
unset WAYLAND_DISPLAY
"$@"
