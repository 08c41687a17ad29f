#!/usr/bin/env bash
# Builds and runs the C++ tests of the core: the plain build, the build
# without OpenMP, the builds that let the compiler fuse multiply-adds (GCC's
# and, where installed, Clang's: their results must be the plain build's,
# bit for bit), the build whose system probes take the POSIX fallback, the
# Windows cross-build of src/, then the build under AddressSanitizer and
# UndefinedBehaviorSanitizer with a short fuzz run, then the plain fuzz run
# for FUZZ_SECONDS (default 60). Build directories go under build/ at the
# top of the repository. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
fuzz_seconds=${FUZZ_SECONDS:-60}
sanitizer_fuzz_seconds=${SANITIZER_FUZZ_SECONDS:-20}
jobs=${JOBS:-2}

step() { printf '\n==== %s ====\n' "$*"; }

# cmake and GoogleTest come from Debian's packages where they are missing.
if ! command -v cmake > /dev/null || [ ! -e /usr/include/gtest/gtest.h ] || [ ! -e /usr/include/eigen3/Eigen/Dense ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
    apt-get update -qq > /dev/null || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake libgtest-dev libeigen3-dev > /dev/null
  else
    echo "cmake, GoogleTest (libgtest-dev) and Eigen (libeigen3-dev) are needed" >&2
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

step "C++ tests with fused multiply-adds allowed (-mfma -ffp-contract=fast)"
if grep -qw fma /proc/cpuinfo 2> /dev/null; then
  configure_and_build "$build/cpp-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON
  "$build/cpp-fma/korvanthel_tests" --gtest_brief=1
  "$build/cpp/korvanthel_fingerprint" > "$build/fingerprint-plain.txt"
  "$build/cpp-fma/korvanthel_fingerprint" > "$build/fingerprint-fma.txt"
  if ! cmp -s "$build/fingerprint-plain.txt" "$build/fingerprint-fma.txt"; then
    echo "the build with fused multiply-adds gives other bits:" >&2
    diff "$build/fingerprint-plain.txt" "$build/fingerprint-fma.txt" | head >&2
    exit 1
  fi
  if objdump -d "$build/cpp-fma/libkorvanthel_core.a" | grep -q 'vfn\?m\(add\|sub\)'; then
    echo "the core of the build with fused multiply-adds holds FMA instructions" >&2
    exit 1
  fi
  echo "same bits as the plain build in $(wc -l < "$build/fingerprint-plain.txt") clusterings, no FMA instruction"
else
  echo "this processor has no FMA: skipped"
fi

step "C++ tests built by Clang with fused multiply-adds allowed (-mfma -ffp-contract=on)"
clang=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2> /dev/null | sort -V | tail -n 1 || true)
if [ -n "$clang" ] && grep -qw fma /proc/cpuinfo 2> /dev/null; then
  # Without OpenMP, which Clang's runtime may lack here: the same bits anyway.
  CXX="$clang" configure_and_build "$build/cpp-clang-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON \
    -DKORVANTHEL_OPENMP=OFF
  "$build/cpp-clang-fma/korvanthel_tests" --gtest_brief=1
  "$build/cpp-clang-fma/korvanthel_fingerprint" > "$build/fingerprint-clang-fma.txt"
  if ! cmp -s "$build/fingerprint-plain.txt" "$build/fingerprint-clang-fma.txt" ||
    objdump -d "$build/cpp-clang-fma/libkorvanthel_core.a" | grep -q 'vfn\?m\(add\|sub\)'; then
    echo "Clang's build with fused multiply-adds gives other bits or holds FMA instructions" >&2
    exit 1
  fi
  echo "same bits as the plain build, no FMA instruction"
else
  echo "no Clang or no FMA: skipped"
fi

step "C++ tests with the POSIX fallback of the system probes"
configure_and_build "$build/cpp-fallback" -DKORVANTHEL_PLATFORM_FALLBACK=ON
"$build/cpp-fallback/korvanthel_tests" --gtest_brief=1

step "Windows cross-build of src/ (MinGW-w64)"
bash "$here/windows_build.sh" "$build/windows"
step "The same bits across settings and systems (cross_machine.sh)"; bash "$here/cross_machine.sh" "$build"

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
