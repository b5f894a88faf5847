#!/usr/bin/env bash
# Checks the Debian packages of the receiver and the relay: lintian, the man pages, the package's
# files against the build's install rules, the version everywhere it is stated and every option
# in the man page; the receiver's desktop and AppStream files; and both programs run from their
# packages unpacked into a scratch root.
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
scratch=$(mktemp -d)
receiver_pid=""
cleanup() {
    [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
root=$scratch/root

# The checks every package gets; unpacks it into $root. Usage: check_deb PACKAGE PROGRAM
check_deb() {
    local name=$1 program=$2 debs deb package version arch component lintian_out page warnings
    debs=("$out/${name}"_*.deb)
    [ -f "${debs[0]}" ] || { fail "cpack made no $name package"; return; }
    deb=${debs[0]}
    package=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$(basename "$deb")" = "${package}_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

    # Errors and warnings fail; informational tags do not. Overrides ship in the package.
    lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $lintian_out"
    echo "$lintian_out" | grep -E '^(E|W):' && fail "lintian reported errors or warnings in $name"

    # The package holds exactly the files the install rules of its component put in place.
    component=${package#lecternix-}
    rm -rf "$scratch/installed"
    DESTDIR="$scratch/installed" cmake --install "$build" --prefix /usr --component "$component" >/dev/null
    (cd "$scratch/installed" && find . -type f | sort) >"$scratch/install-rules"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/package-files"
    diff -u "$scratch/install-rules" "$scratch/package-files" || fail "$name files differ from the install rules"

    dpkg-deb -x "$deb" "$root"
    # The project's MIT licence (Expat in the copyright format), whole.
    grep -q "^License: Expat$" "$root/usr/share/doc/$name/copyright" || fail "$name copyright names another licence"
    grep -q "^ Permission is hereby granted, free of charge" "$root/usr/share/doc/$name/copyright" ||
        fail "$name copyright lacks the licence text"
    for page in $(dpkg-deb -c "$deb" | awk '{print $6}' | grep '^\./usr/share/man/man.*\.gz$'); do
        page=$root/${page#./}
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
        zcat "$page" | head -n 1 | grep -q "\"$name $version\"" || fail "$page names another version"
    done

    # The program from the scratch root: its version, and every option it takes in its man page.
    program=$root/usr/bin/$program
    [ "$("$program" --version)" = "$name $version" ] || fail "--version: $("$program" --version)"
    man_text=$(zcat "$root/usr/share/man/man1/$name.1.gz" | sed 's/\\-/-/g')
    for option in $("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "^\.B[IR]* \(-[a-z] \", \" \)\?$option\b" <<<"$man_text" || fail "the man page of $name does not describe $option"
    done
    package_version=$version
}

check_deb lecternix-relay lecternix-relay
check_deb lecternix-receiver lecternix-receiver
version=$package_version
deb=$(ls "$out"/lecternix-receiver_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6 (>=' || fail "Depends lacks the shared libraries"
for f in usr/bin/lecternix-receiver usr/share/applications/lecternix-receiver.desktop \
    usr/share/icons/hicolor/scalable/apps/lecternix-receiver.svg \
    usr/share/man/man1/lecternix-receiver.1.gz usr/share/metainfo/org.lecternix.receiver.metainfo.xml \
    usr/share/doc/lecternix-receiver/keyboard-access.md usr/share/doc/lecternix-receiver/copyright \
    usr/lib/udev/rules.d/60-lecternix-receiver-uinput.rules \
    usr/bin/lecternix-relay usr/share/man/man1/lecternix-relay.1.gz \
    usr/share/doc/lecternix-relay/copyright; do
    [ -f "$root/$f" ] || fail "missing $f"
done
# The modules the receiver loads when a run uses them, in their private folder.
modules=$(find "$root/usr" -type d -path '*/lib*/lecternix-receiver/modules' | head -n 1)
[ -n "$modules" ] || fail "no modules folder for the receiver"
for m in lecternix-receiver-window lecternix-http-curl lecternix-keyboard-xtest \
    lecternix-keyboard-uinput lecternix-keyboard-wlr lecternix-keyboard-portal lecternix-focus-x11 \
    lecternix-slides-pdfpc lecternix-slides-okular lecternix-slides-impress; do
    [ -f "$modules/$m.so" ] || fail "missing module $m.so"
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
    grep -q "<project_license>MIT</project_license>" "$metainfo" || fail "$metainfo names another licence"
done

# The relay from the scratch root listens and says where.
relay_out=$(timeout 3 "$root/usr/bin/lecternix-relay" --listen 127.0.0.1:0 2>&1 | head -n 1) || true
grep -q "^lecternix-relay listening on http://127.0.0.1:[0-9]*" <<<"$relay_out" ||
    fail "relay from the package did not listen: $relay_out"

# The receiver from the scratch root: a headless start that prints its link.
receiver=$root/usr/bin/lecternix-receiver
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
# Its keyboard backend came from the package's own modules folder, not from the build's.
loaded=$(grep -o '/[^ ]*/lecternix-keyboard-[a-z]*\.so' "/proc/$receiver_pid/maps" | sort -u)
[ -n "$loaded" ] || fail "the headless receiver loaded no keyboard module"
for m in $loaded; do
    [ "${m#"$modules"/}" != "$m" ] || fail "the headless receiver loaded $m, not from $modules"
done
kill "$receiver_pid"
wait "$receiver_pid" || fail "headless receiver ended with status $? on SIGTERM"
receiver_pid=""

[ "$failures" -eq 0 ] || { echo "$failures package check(s) failed" >&2; exit 1; }
echo "$out: all package checks passed"
