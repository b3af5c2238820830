#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh          every test, ordinary build (build/)
#   scripts/test.sh release  every test, Release build as a packager makes it (build-release/)
#   scripts/test.sh asan     every test under AddressSanitizer + UBSan (build-asan/)
#   scripts/test.sh tsan     every test under ThreadSanitizer (build-tsan/)
#   scripts/test.sh fuzz     each libFuzzer target for FUZZ_SECONDS (default 60), fixed seed (build-fuzz/)
#   scripts/test.sh package  the Debian package (dist/), installed, used as a new user, purged (needs root or sudo)
# Extra arguments go to ctest, e.g. scripts/test.sh '' -R Base64
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

mode=${1:-}
shift || true
jobs=$(nproc)

case "$mode" in
  "")
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j "$jobs"
    ctest --test-dir build -j "$jobs" --output-on-failure "$@"
    ;;
  release)
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BENCH=OFF >/dev/null
    cmake --build build-release -j "$jobs"
    ctest --test-dir build-release -j "$jobs" --output-on-failure "$@"
    ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DOMBREL_SANITIZE=address -DOMBREL_BENCH=OFF >/dev/null
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -j "$jobs" --output-on-failure "$@"
    ;;
  tsan)
    cmake -S . -B build-tsan -G Ninja -DOMBREL_SANITIZE=thread -DOMBREL_BENCH=OFF >/dev/null
    cmake --build build-tsan -j "$jobs"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build-tsan -j "$jobs" --output-on-failure "$@"
    ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DOMBREL_FUZZ=ON -DOMBREL_BENCH=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs"
    seconds=${FUZZ_SECONDS:-60}
    while IFS='|' read -r name corpus binary; do
      [ -n "$name" ] || continue
      echo "== $name for ${seconds}s"
      work=$(mktemp -d)
      cp -r "$corpus"/. "$work"/ 2>/dev/null || true
      "$binary" -seed=1 -max_total_time="$seconds" -print_final_stats=1 "$work" >"$work.log" 2>&1 ||
        { tail -n 60 "$work.log"; echo "fuzz target $name failed" >&2; exit 1; }
      tail -n 4 "$work.log"
      rm -rf "$work" "$work.log"
    done < build-fuzz/fuzzers.list
    echo "fuzz smoke run finished"
    ;;
  package)
    bash scripts/package.sh
    # It installs and purges the package, so it runs as root.
    if [ "$(id -u)" -eq 0 ]; then
      bash scripts/package_check.sh
    else
      sudo bash scripts/package_check.sh
    fi
    ;;
  *)
    echo "usage: scripts/test.sh [release|asan|tsan|fuzz|package] [ctest arguments]" >&2
    exit 2
    ;;
esac
