#!/usr/bin/env bash
# Tap to key of the wlroots virtual keyboard beside XTest, side by side in one run: one headless
# receiver presses Right through XTest into this script's own Xvfb, another through the virtual
# keyboard into a headless sway (1.7, pixman), and tap_to_key times each command from opening
# the connection to the press at the X11 probe and at the Wayland probe, alternating the two.
# Then keymap_switch, in the same sway, times taps and keys of a German keyboard with and without
# the keymap switch that the virtual keyboard's own keymap brings at the focused client: a
# Wayland probe, then an X11 probe on sway's Xwayland.
# sway refuses to run as root, so under root it runs as the user nobody.
#
# Environment: BENCH_TAPS per target (500), BENCH_RATE taps per second per target (20),
# BENCH_ROUNDS of keymap_switch (200).
set -euo pipefail
source "$(dirname "$0")/../bench_lib.sh"
bench_need_xvfb "$@"

taps=${BENCH_TAPS:-500}
rate=${BENCH_RATE:-20}
rounds=${BENCH_ROUNDS:-200}
bench_need "$bench_build/src/shell/lecternix-receiver" "$bench_build/bench/lan/tap_to_key" \
    "$bench_build/bench/keyboard/keymap_switch" \
    "$bench_build/tests/support/x11_probe" "$bench_build/tests/support/wayland_probe"
command -v sway >/dev/null || { echo "sway is not installed (Debian package sway)" >&2; exit 1; }

sway_home="$bench_tmp/sway"
mkdir -p "$sway_home/run"
# sway hands its children the DISPLAY of the Xwayland it starts.
printf 'output HEADLESS-1 resolution 800x600\nxwayland force\nexec sh -c "echo $DISPLAY >%s"\n' \
    "$sway_home/display" >"$sway_home/config"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod o+x "$bench_tmp"  # lets nobody reach its home below
    chown -R nobody: "$sway_home"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
bench_spawn sway env -i PATH="$PATH" HOME="$sway_home" XDG_RUNTIME_DIR="$sway_home/run" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${as_user[@]}" sway -c "$sway_home/config"
for _ in $(seq 500); do
    socket=$(find "$sway_home/run" -maxdepth 1 -type s -name 'wayland-*' -print -quit)
    xwayland_display=$(cat "$sway_home/display" 2>/dev/null || true)
    [ -n "$socket" ] && [ -n "$xwayland_display" ] && break
    sleep 0.02
done
[ -n "$socket" ] && [ -n "$xwayland_display" ] ||
    { echo "sway did not come up: $(tail -5 "$bench_tmp/sway.err")" >&2; exit 1; }
export WAYLAND_DISPLAY=$socket

# Each receiver in a runtime directory of its own: they are single-instance per directory.
mkdir -p "$bench_tmp/xtest-run" "$bench_tmp/vk-run"
XDG_RUNTIME_DIR="$bench_tmp/xtest-run" bench_start_receiver xtest
xtest_port=$receiver_port xtest_token=$receiver_token
# Started before the probes: a headless seat has a keyboard only once this one exists.
XDG_RUNTIME_DIR="$bench_tmp/vk-run" bench_start_receiver virtual-keyboard \
    --keyboard virtual-keyboard
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench_build/bench/lan/tap_to_key" "$bench_build/tests/support/x11_probe" "$taps" "$rate" \
    "xtest=$xtest_port:/api/lan-cmd?k=$xtest_token&cmd=next" \
    "virtual-kbd@$bench_build/tests/support/wayland_probe=$receiver_port:/api/lan-cmd?k=$receiver_token&cmd=next"
bench_stop "$receiver_pid"
echo "at the Wayland probe:"
"$bench_build/bench/keyboard/keymap_switch" "$rounds" "$bench_build/tests/support/wayland_probe"
# Xwayland lets only sway's own user connect.
echo "at the X11 probe on Xwayland:"
DISPLAY=$xwayland_display "$bench_build/bench/keyboard/keymap_switch" "$rounds" \
    "${as_user[@]}" "$bench_build/tests/support/x11_probe"
