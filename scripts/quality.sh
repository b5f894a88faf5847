#!/usr/bin/env bash
# Quality gates, run by CI after scripts/test.sh:
#   1. clang-format check over the project's C++ sources;
#   2. clang-tidy (.clang-tidy) over the sources in compile_commands.json of the test build;
#   3. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, leaks included;
#   4. the tests labelled "threaded" under ThreadSanitizer;
#   5. every libFuzzer target for LECTERNIX_FUZZ_SECONDS (30) seconds under ASan and UBSan;
#   6. the product alone (tests, benchmarks and fuzz targets off) built where CMake cannot find
#      the test-only libraries, so the product never comes to need a test package; built as a
#      Debug (-O0) tree, so its programs and modules must also link without the optimiser.
# Any finding fails the script. Parallel jobs default to the cores this process may use.
# Usage: quality.sh [step...]   with steps format, tidy, asan, tsan, fuzz, product (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh test

jobs=${LECTERNIX_JOBS:-$(nproc)}
fuzz_seconds=${LECTERNIX_FUZZ_SECONDS:-30}
build=${LECTERNIX_BUILD_DIR:-build}
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format tidy asan tsan fuzz product)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

started=$SECONDS
stamp() { echo "== [$((SECONDS - started))s] $*"; }

sources() { git ls-files -- '*.cpp' '*.h' ':!:tests/browser/node_modules/*'; }

step_format() {
    stamp "clang-format check"
    sources | xargs clang-format --dry-run -Werror
}

step_tidy() {
    stamp "clang-tidy"
    # The test build's configuration, with the compile commands written out; configuring again
    # does not rebuild anything scripts/test.sh built.
    cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
    run-clang-tidy -quiet -p "$build" -j "$jobs" "^$root/(src|tests|fuzz|bench)/" >"$build/clang-tidy.log" 2>&1 || {
        grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u
        echo "clang-tidy found problems (full log: $build/clang-tidy.log)" >&2
        return 1
    }
}

configure_sanitized() {  # dir sanitizers extra-cxx-flags [extra cmake args...]
    local dir=$1 sanitize=$2 flags=$3
    shift 3
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLECTERNIX_WERROR=ON \
        -DLECTERNIX_BUILD_BENCH=OFF "-DLECTERNIX_SANITIZE=$sanitize" \
        "-DCMAKE_CXX_FLAGS=$flags" "$@" >/dev/null
}

step_asan() {
    stamp "test suite under ASan+UBSan (build-asan)"
    # GCC's builds keep -Werror less -Wmaybe-uninitialized: instrumented code defeats its flow
    # analysis (it then flags libstdc++'s own std::regex); the plain build keeps the warning.
    configure_sanitized build-asan address,undefined -Wno-maybe-uninitialized
    cmake --build build-asan -j "$jobs"
    # Every test runs once: a race that fails one run in many fails the step. The one known
    # crash of a sanitizer's own (tests/app/CMakeLists.txt, app.single_instance_process) is
    # switched off for that test alone.
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

step_tsan() {
    stamp "threaded tests under TSan (build-tsan)"
    # GCC warns that ThreadSanitizer does not model the fences in Asio's handler dispatch; Asio's
    # queues hand work over under mutexes, which it does see, so this build silences the warning.
    configure_sanitized build-tsan thread "-Wno-maybe-uninitialized -Wno-tsan"
    cmake --build build-tsan -j "$jobs" --target threaded_tests
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded --no-tests=error
}

step_fuzz() {
    stamp "fuzz targets, ${fuzz_seconds}s each (build-fuzz)"
    configure_sanitized build-fuzz address,undefined,fuzzer-no-link "" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DLECTERNIX_BUILD_FUZZ=ON -DLECTERNIX_BUILD_TESTS=OFF
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets
    local targets=() binary
    for binary in build-fuzz/fuzz/fuzz_*; do
        [ -x "$binary" ] && targets+=("${binary#build-fuzz/fuzz/fuzz_}")
    done
    [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built" >&2; return 1; }
    mkdir -p build-fuzz/logs
    local failed=0 running=0 name
    for name in "${targets[@]}"; do
        [ -d "fuzz/corpus/$name" ] || { echo "fuzz_$name has no seeds in fuzz/corpus/$name" >&2; return 1; }
        # New inputs go to a scratch corpus; the committed seeds stay read-only.
        mkdir -p "fuzz/corpus-run/$name" "build-fuzz/artifacts/$name"
        "build-fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="build-fuzz/artifacts/$name/" \
            "fuzz/corpus-run/$name" "fuzz/corpus/$name" >"build-fuzz/logs/$name.log" 2>&1 &
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then
            wait -n || failed=1
            running=$((running - 1))
        fi
    done
    while [ "$running" -gt 0 ]; do
        wait -n || failed=1
        running=$((running - 1))
    done
    for name in "${targets[@]}"; do
        local runs
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$name.log" |
            grep -o '[0-9]*$' || echo "?")
        echo "fuzz_$name: $runs executions in ${fuzz_seconds}s"
        if grep -qE "^==[0-9]+==ERROR|runtime error:|deadly signal|Test unit written" \
            "build-fuzz/logs/$name.log"; then
            failed=1
            echo "fuzz_$name found a fault; log build-fuzz/logs/$name.log:" >&2
            tail -n 60 "build-fuzz/logs/$name.log" >&2
        fi
    done
    return "$failed"
}

step_product() {
    stamp "product without test packages, at -O0 (build-product)"
    # A fresh configuration each time, so a test library found earlier cannot stay in the cache.
    # Debug: without the optimiser nothing drops a reference the build left unresolved, so a
    # module's -Wl,--no-undefined fails on any call to a function only another module defines.
    # The other trees are optimised, so this one tree checks both.
    rm -rf build-product
    cmake -S . -B build-product -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLECTERNIX_WERROR=ON \
        -DLECTERNIX_BUILD_TESTS=OFF -DLECTERNIX_BUILD_BENCH=OFF -DLECTERNIX_BUILD_FUZZ=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build build-product -j "$jobs"
    # Test headers sit beside the product's in /usr/include: no product file may come from the
    # test folders or name a test library in its compile or link line.
    if grep -E '"file": *"[^"]*/(tests|bench|fuzz)/' build-product/compile_commands.json ||
        grep -Eo -- "-I[^ ]*/(tests|bench|fuzz)\b|[^ ]*(zbar|gtest|gmock|benchmark)[^ ]*" \
            build-product/compile_commands.json build-product/build.ninja; then
        echo "the product build compiles test code or reaches a test package" >&2
        return 1
    fi
    [ -x build-product/src/shell/lecternix-receiver ] || { echo "no receiver built" >&2; return 1; }
}

for step in "${steps[@]}"; do
    "step_$step"
done
stamp "quality gates passed"
