#!/usr/bin/env bash
# Builds and runs the C++ tests of the core. All CMake builds here are
# configured and compiled with R out of reach (tools/without-r.sh): the core
# needs no R.
#
#   run.sh          the plain build and its tests, a fuzz run of
#                   FUZZ_SECONDS (default 60), and the variants: the build
#                   without OpenMP, the builds that let the compiler fuse
#                   multiply-adds (GCC's and, where installed, Clang's: their
#                   results must be the plain build's, bit for bit), the
#                   build whose system probes take the POSIX fallback, the
#                   Windows cross-build of src/, cross_machine.sh (the
#                   fingerprint and the logarithm's hash alike under glibc
#                   without FMA, in the fusing builds and under wine), the
#                   build under
#                   AddressSanitizer and UndefinedBehaviorSanitizer with a
#                   fuzz run of SANITIZER_FUZZ_SECONDS (default 20), the
#                   benchmarks' build where Google Benchmark is installed,
#                   and the builds that must be refused (-ffast-math, a core
#                   source missing from src/core/sources.mk);
#   run.sh --quick  the plain build and its tests only.
#
# The variants are built and tested side by side through one make, which
# keeps JOBS (default: tools/jobs.sh, the usable cores) compilers or tests
# running at once; the plain fuzz run goes on meanwhile. Only the plain
# build, for a debugger, and the sanitizer build, for its reports, carry
# debug information. Build directories go under build/ at the top of the
# repository. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
logs="$build/logs"
fuzz_seconds=${FUZZ_SECONDS:-60}
sanitizer_fuzz_seconds=${SANITIZER_FUZZ_SECONDS:-20}
jobs=$(bash "$root/tools/jobs.sh")
# OpenMP's threads sleep at once when they wait, instead of spinning first:
# the variants' tests run side by side, maybe beside other work, and
# spinning threads then take the processors from the threads with work.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
without_r=(bash "$root/tools/without-r.sh")
clang=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2> /dev/null | sort -V | tail -n 1 || true)
fma=$(grep -qw fma /proc/cpuinfo 2> /dev/null && echo yes || true)

step() { printf '\n==== %s ====\n' "$*"; }

fingerprints_match() {
  cmp -s "$build/fingerprint-plain.txt" "$1" ||
    { diff "$build/fingerprint-plain.txt" "$1" | head; return 1; }
}
holds_fma() { objdump -d "$1" | grep -q 'vfn\?m\(add\|sub\)'; }

# The checks of one variant, after its build: run.sh --check NAME (make
# calls it). Each prints what it proved.
check_variant() {
  case "$1" in
    serial)
      echo "C++ tests without OpenMP (one thread, the same results)"
      "$build/cpp-serial/korvanthel_tests" --gtest_brief=1 ;;
    fma)
      echo "C++ tests with fused multiply-adds allowed (-mfma -ffp-contract=fast)"
      "$build/cpp-fma/korvanthel_tests" --gtest_brief=1
      "$build/cpp-fma/korvanthel_fingerprint" > "$build/fingerprint-fma.txt"
      fingerprints_match "$build/fingerprint-fma.txt" ||
        { echo "the build with fused multiply-adds gives other bits" >&2; return 1; }
      ! holds_fma "$build/cpp-fma/libkorvanthel_core.a" ||
        { echo "the core of the build with fused multiply-adds holds FMA instructions" >&2; return 1; }
      echo "same bits as the plain build in $(wc -l < "$build/fingerprint-plain.txt") clusterings, no FMA instruction" ;;
    clang-fma)
      echo "C++ tests built by Clang with fused multiply-adds allowed (-mfma -ffp-contract=on)"
      "$build/cpp-clang-fma/korvanthel_tests" --gtest_brief=1
      "$build/cpp-clang-fma/korvanthel_fingerprint" > "$build/fingerprint-clang-fma.txt"
      fingerprints_match "$build/fingerprint-clang-fma.txt" &&
        ! holds_fma "$build/cpp-clang-fma/libkorvanthel_core.a" ||
        { echo "Clang's build with fused multiply-adds gives other bits or holds FMA instructions" >&2; return 1; }
      echo "same bits as the plain build, no FMA instruction" ;;
    fallback)
      echo "C++ tests with the POSIX fallback of the system probes"
      "$build/cpp-fallback/korvanthel_tests" --gtest_brief=1 ;;
    sanitize)
      echo "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, fuzz $sanitizer_fuzz_seconds s"
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
      export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      "$build/cpp-sanitize/korvanthel_tests" --gtest_brief=1
      "$build/cpp-sanitize/korvanthel_fuzz" "$sanitizer_fuzz_seconds" ;;
    windows)
      echo "Windows cross-build of src/ (MinGW-w64)"
      # One slot of the make that runs the variants: one compile at a time.
      JOBS=1 bash "$here/windows_build.sh" "$build/windows" ;;
    bench)
      echo "the benchmarks built without R: $(ls "$build/bench-without-r"/korvanthel_*)" ;;
    refused)
      refused_builds ;;
    cross)
      echo "the same bits across settings and systems (cross_machine.sh, its own builds)"
      bash "$here/cross_machine.sh" "$build/cross" ;;
    *) echo "no such check: $1" >&2; return 1 ;;
  esac
}

# Builds that must fail, with the message that says why: a core source
# compiled with -ffast-math or -ffinite-math-only (by GCC, and by Clang
# where installed), and a configuration whose core holds a .cpp that
# src/core/sources.mk does not list.
refused_builds() {
  local compiler flag out copy
  for compiler in "${CXX:-c++}" $clang; do
    for flag in -ffast-math -ffinite-math-only; do
      if out=$("$compiler" -std=gnu++17 "$flag" -fsyntax-only -I"$root/src/core" \
        -isystem "${EIGEN_INCLUDE_DIR:-/usr/include/eigen3}" "$root/src/core/ordering.cpp" 2>&1); then
        echo "$compiler $flag compiled the core" >&2
        return 1
      fi
      grep -q "cannot be compiled with -ffast-math or -ffinite-math-only" <<< "$out" ||
        { echo "$out" | head >&2; return 1; }
      echo "refused: $(basename "$compiler") $flag"
    done
  done
  copy=$(mktemp -d)
  cp -R "$root/src" "$copy/src"
  touch "$copy/src/core/loops/unlisted.cpp"
  if out=$("${without_r[@]}" cmake -S "$here" -B "$copy/build" -DKORVANTHEL_SRC="$copy/src" 2>&1); then
    rm -rf "$copy"
    echo "a core source missing from sources.mk went unnoticed" >&2
    return 1
  fi
  rm -rf "$copy"
  grep -q "not listed in .*sources.mk" <<< "$out" || { echo "$out" | tail >&2; return 1; }
  echo "refused: a core source not listed in src/core/sources.mk"
}

if [ "${1:-}" = --check ]; then
  check_variant "$2"
  exit
fi
quick=
[ "${1:-}" = --quick ] && quick=yes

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

mkdir -p "$logs"

configure() {
  local dir=$1
  shift
  "${without_r[@]}" cmake -S "$here" -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Checked "$@" \
    > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}

step "C++ tests (the core configured and built without R)"
configure "$build/cpp"
"${without_r[@]}" cmake --build "$build/cpp" -j "$jobs" > "$build/cpp.build.log" 2>&1 ||
  { cat "$build/cpp.build.log"; exit 1; }
echo "built without R on the PATH or R's headers in reach"
if [ -z "$quick" ]; then
  # The fixed-length fuzz run goes on while the variants build.
  "$build/cpp/korvanthel_fuzz" "$fuzz_seconds" > "$logs/fuzz.log" 2>&1 &
  fuzz=$!
  trap 'kill "$fuzz" 2> /dev/null || true' EXIT
fi
"$build/cpp/korvanthel_tests" --gtest_brief=1
[ -n "$quick" ] && { echo "C++ tests passed (quick: the plain build only)"; exit 0; }
"$build/cpp/korvanthel_fingerprint" > "$build/fingerprint-plain.txt"

step "variants, builds refused, fuzz (side by side, $jobs jobs)"
variants=(serial fallback sanitize refused)
configure "$build/cpp-serial" -DKORVANTHEL_OPENMP=OFF -DKORVANTHEL_DEBUG_INFO=OFF
configure "$build/cpp-fallback" -DKORVANTHEL_PLATFORM_FALLBACK=ON -DKORVANTHEL_DEBUG_INFO=OFF
configure "$build/cpp-sanitize" -DKORVANTHEL_SANITIZE=ON
if [ -n "$fma" ]; then
  configure "$build/cpp-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON -DKORVANTHEL_DEBUG_INFO=OFF
  variants+=(fma)
else
  echo "this processor has no FMA: the builds with fused multiply-adds are skipped"
fi
if [ -n "$clang" ] && [ -n "$fma" ]; then
  # Without OpenMP, which Clang's runtime may lack here: the same bits anyway.
  CXX="$clang" configure "$build/cpp-clang-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON \
    -DKORVANTHEL_OPENMP=OFF -DKORVANTHEL_DEBUG_INFO=OFF
  variants+=(clang-fma)
else
  echo "no Clang or no FMA: Clang's build with fused multiply-adds is skipped"
fi
variants+=(windows cross)
if [ -e /usr/include/benchmark/benchmark.h ]; then
  "${without_r[@]}" cmake -S "$root/bench" -B "$build/bench-without-r" -G "Unix Makefiles" \
    -DCMAKE_CXX_FLAGS_BENCH="-O2 -DNDEBUG" > "$build/bench-without-r.configure.log" 2>&1 ||
    { cat "$build/bench-without-r.configure.log"; exit 1; }
  variants+=(bench)
else
  echo "Google Benchmark (libbenchmark-dev) not installed: the benchmarks' build is skipped"
fi

# A variant is its build (where it has a build directory) and then its
# checks; make runs JOBS of their compilers and checks at once and goes on
# past a failure, so that every log tells.
cat > "$build/variants.mk" << 'MAKE'
# Names, not files: the repository's bench/ must not count as made.
.PHONY: all $(VARIANTS)
all: $(VARIANTS)
$(VARIANTS):
	@dir=$(BUILD)/cpp-$@; [ $@ != bench ] || dir=$(BUILD)/bench-without-r; \
	if [ -e $$dir/Makefile ]; then \
	  $(WITHOUT_R) $(MAKE) -C $$dir > $$dir.build.log 2>&1 || { tail -n 40 $$dir.build.log; exit 1; }; \
	fi
	@bash $(RUN) --check $@
MAKE
status=0
make -k -j "$jobs" -f "$build/variants.mk" VARIANTS="${variants[*]}" BUILD="$build" \
  WITHOUT_R="${without_r[*]}" RUN="$here/run.sh" --output-sync=target > "$logs/variants.log" 2>&1 ||
  status=1
cat "$logs/variants.log"
if wait "$fuzz"; then
  printf '\nfuzz, %s s: ' "$fuzz_seconds"
  tail -n 1 "$logs/fuzz.log"
else
  cat "$logs/fuzz.log"
  echo "the fuzz run failed" >&2
  status=1
fi
trap - EXIT
[ "$status" = 0 ] || { echo "C++ tests failed" >&2; exit 1; }
echo "C++ tests passed"
