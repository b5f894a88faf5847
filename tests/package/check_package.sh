#!/usr/bin/env bash
# Checks the receiver's Debian package: lintian, the desktop file, the AppStream file and the man
# pages; the package's files against the build's install rules; the version everywhere it is
# stated; and the receiver run from the package unpacked into a scratch root.
# Usage: check_package.sh BUILD_DIR [FREE_PORT_PROGRAM]
# Makes the package with CPack from BUILD_DIR into BUILD_DIR/package-check first. The headless
# run takes its port from FREE_PORT_PROGRAM (tests/support's free_receiver_port), or else from
# 20000-29999, below the kernel's ephemeral ports. Exits 77 (skipped) when a tool is missing.
set -euo pipefail

build=$1 free_port=${2:-}
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli man; do
    command -v "$tool" >/dev/null || {
        echo "SKIP: $tool is not installed (scripts/setup.sh package)"
        exit 77
    }
done
out=$build/package-check
rm -rf "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$build/package-check.log" 2>&1 || {
    cat "$build/package-check.log" >&2
    exit 1
}
debs=("$out"/lecternix-receiver_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: cpack made no lecternix-receiver package" >&2; exit 1; }
deb=${debs[0]}

scratch=$(mktemp -d)
receiver_pid=""
cleanup() {
    [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "${package}_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6 (>=' || fail "Depends lacks the shared libraries"

# Errors and warnings fail; informational tags do not. Overrides ship in the package.
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lintian_out"
echo "$lintian_out" | grep -E '^(E|W):' && fail "lintian reported errors or warnings"

# The package holds exactly the files the install rules of its component put in place.
component=${package#lecternix-}
DESTDIR="$scratch/installed" cmake --install "$build" --prefix /usr --component "$component" >/dev/null
(cd "$scratch/installed" && find . -type f | sort) >"$scratch/install-rules"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/package-files"
diff -u "$scratch/install-rules" "$scratch/package-files" || fail "package files differ from the install rules"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/lecternix-receiver usr/share/applications/lecternix-receiver.desktop \
    usr/share/icons/hicolor/scalable/apps/lecternix-receiver.svg \
    usr/share/man/man1/lecternix-receiver.1.gz usr/share/metainfo/org.lecternix.receiver.metainfo.xml \
    usr/share/doc/lecternix-receiver/keyboard-access.md usr/share/doc/lecternix-receiver/copyright; do
    [ -f "$root/$f" ] || fail "missing $f"
done

for desktop in "$root"/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
done
for metainfo in "$root"/usr/share/metainfo/*.metainfo.xml; do
    appstreamcli validate --no-net "$metainfo" >"$scratch/appstream" 2>&1 || {
        cat "$scratch/appstream"
        fail "appstreamcli validate $metainfo"
    }
    grep -q "<release version=\"$version\"" "$metainfo" || fail "$metainfo names another release"
done
for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
    zcat "$page" | head -n 1 | grep -q "\"lecternix-receiver $version\"" || fail "$page names another version"
done

# The receiver from the scratch root: its version, and a headless start that prints its link.
receiver=$root/usr/bin/lecternix-receiver
[ "$("$receiver" --version)" = "lecternix-receiver $version" ] || fail "--version: $("$receiver" --version)"
# The man page describes every option the program takes.
man_text=$(zcat "$root/usr/share/man/man1/lecternix-receiver.1.gz" | sed 's/\\-/-/g')
for option in $("$receiver" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "^\.B[IR]* \(-[a-z] \", \" \)\?$option\b" <<<"$man_text" || fail "the man page does not describe $option"
done
if [ -n "$free_port" ]; then port=$("$free_port"); else port=$(shuf -i 20000-29999 -n 1); fi
"$receiver" --headless --port "$port" >"$scratch/headless.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 100); do
    grep -q "^LAN pairing link: http://" "$scratch/headless.out" && break
    sleep 0.1
done
bound=$(sed -n 's|^LAN pairing link: http://[0-9.]*:\([0-9]*\)/?k=[a-z2-9]\{8\}$|\1|p' "$scratch/headless.out")
[ -n "$bound" ] && [ "$bound" -ge "$port" ] && [ "$bound" -le $((port + 6)) ] ||
    fail "headless receiver printed no link on port $port: $(head -c 400 "$scratch/headless.out")"
kill "$receiver_pid"
wait "$receiver_pid" || fail "headless receiver ended with status $? on SIGTERM"
receiver_pid=""

[ "$failures" -eq 0 ] || { echo "$failures package check(s) failed" >&2; exit 1; }
echo "$deb: all checks passed"
