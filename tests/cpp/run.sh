#!/usr/bin/env bash
# Builds and runs the C++ tests of the core: the plain build, the build
# without OpenMP, then the build under AddressSanitizer and
# UndefinedBehaviorSanitizer with a short fuzz run, then the plain fuzz run
# for FUZZ_SECONDS (default 60). Build
# directories go under build/ at the top of the repository. Exits non-zero
# on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
fuzz_seconds=${FUZZ_SECONDS:-60}
sanitizer_fuzz_seconds=${SANITIZER_FUZZ_SECONDS:-20}
jobs=${JOBS:-2}

step() { printf '\n==== %s ====\n' "$*"; }

# cmake and GoogleTest come from Debian's packages where they are missing.
if ! command -v cmake > /dev/null || [ ! -e /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
    apt-get update -qq > /dev/null || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake libgtest-dev > /dev/null
  else
    echo "cmake and GoogleTest (libgtest-dev) are needed" >&2
    exit 1
  fi
fi

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Checked "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" > "$dir.build.log" 2>&1 || { cat "$dir.build.log"; return 1; }
}

mkdir -p "$build"

step "C++ tests"
configure_and_build "$build/cpp"
"$build/cpp/korvanthel_tests" --gtest_brief=1

step "C++ tests without OpenMP (one thread, the same results)"
configure_and_build "$build/cpp-serial" -DKORVANTHEL_OPENMP=OFF
"$build/cpp-serial/korvanthel_tests" --gtest_brief=1

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$build/cpp-sanitize" -DKORVANTHEL_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build/cpp-sanitize/korvanthel_tests" --gtest_brief=1
"$build/cpp-sanitize/korvanthel_fuzz" "$sanitizer_fuzz_seconds"
unset ASAN_OPTIONS UBSAN_OPTIONS

step "fuzz, $fuzz_seconds s"
"$build/cpp/korvanthel_fuzz" "$fuzz_seconds"
echo "C++ tests passed"
