#!/usr/bin/env bash
# The relay's systemd unit as its package ships it: installed (component relay, prefix /usr) into
# a scratch root with the system's targets beside it, `systemd-analyze verify` says nothing, and
# `systemd-analyze security` rates the sandbox below 3.0 (its threshold counts tenths).
# Usage: systemd_unit_check.sh BUILD_DIR. Exits 77 without systemd-analyze.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --component relay --prefix /usr >/dev/null
units=$root/usr/lib/systemd/system
test -f "$units/lecternix-relay@.service"
grep -q '^ExecStart=/usr/bin/lecternix-relay ' "$units/lecternix-relay@.service"
test -x "$root/usr/bin/lecternix-relay"
cp /lib/systemd/system/*.target "$units/"

said=$(systemd-analyze verify --man=no --root="$root" lecternix-relay@8800.service 2>&1) || {
    echo "$said"
    exit 1
}
[ -z "$said" ] || { echo "systemd-analyze verify: $said"; exit 1; }
systemd-analyze security --offline=yes --root="$root" --threshold=29 \
    lecternix-relay@8800.service | tail -n 1
echo "ok: the unit verifies and rates below 3.0"
