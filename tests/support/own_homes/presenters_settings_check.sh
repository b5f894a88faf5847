#!/usr/bin/env bash
# Runs the tests matching REGEX in a nested CTest as a presenter would: HOME holds a settings file
# that says `keys = pages` and names a relay, LECTERNIX_KEYS says pages, XDG_CONFIG_HOME is unset.
# They pass only if each test runs in its own home, and that presenter's home is left as it was.
# usage: presenters_settings_check.sh CTEST BUILD_DIR REGEX
set -euo pipefail
ctest=$1 build=$2 regex=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
settings="$scratch/home/.config/lecternix/receiver.conf"
mkdir -p "$(dirname "$settings")"
printf 'keys = pages\nrelay = https://relay.example.org\n' >"$settings"
# The nested run's homes go to the scratch folder: this run's homes stay as they are.
env -u XDG_CONFIG_HOME HOME="$scratch/home" LECTERNIX_KEYS=pages \
    LECTERNIX_TEST_HOMES="$scratch/homes" \
    "$ctest" --test-dir "$build" --no-tests=error --output-on-failure -R "$regex"
left=$(cd "$scratch/home" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./.config ./.config/lecternix ./.config/lecternix/receiver.conf "
if [ "$left" != "$expected" ]; then
    echo "the tests wrote into the presenter's home: $left" >&2
    exit 1
fi
printf 'keys = pages\nrelay = https://relay.example.org\n' | cmp - "$settings"
