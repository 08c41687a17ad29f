#!/usr/bin/env bash
# The same bits on every machine: the 200-case tree fingerprint and the
# logarithm's check (exact_log_check: a hash of exactLog over 2,000,000
# arguments) must print the same lines in the plain build, under glibc told
# that the CPU lacks AVX2 and FMA (its own log then takes another code path),
# in the builds that let GCC and Clang fuse multiply-adds, and in the Windows
# cross-build run under wine. Build directories go under BUILD (default
# build/ at the top of the repository). Exits non-zero on any difference.
#
#   cross_machine.sh [BUILD]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
jobs=${JOBS:-2}
mkdir -p "$build"
build=$(cd "$build" && pwd)
targets=(--target korvanthel_fingerprint --target korvanthel_exact_log_check)

configure_and_build() {
  local dir=$1
  shift
  bash "$root/tools/without-r.sh" cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Checked "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  bash "$root/tools/without-r.sh" cmake --build "$dir" -j "$jobs" "${targets[@]}" > "$dir.build.log" 2>&1 ||
    { cat "$dir.build.log"; return 1; }
}

# Both programs' output of one setting, into $build/cross-NAME.txt.
record() {
  local name=$1
  shift
  { "$@" korvanthel_fingerprint; "$@" korvanthel_exact_log_check; } > "$build/cross-$name.txt"
}
same_as_plain() {
  local name=$1 label=$2
  if ! cmp -s "$build/cross-plain.txt" "$build/cross-$name.txt"; then
    echo "$label gives other bits than the plain build:" >&2
    diff "$build/cross-plain.txt" "$build/cross-$name.txt" | head >&2
    exit 1
  fi
  echo "$label: the same bits as the plain build"
}
in_dir() { local dir=$1 program=$2; "$dir/$program"; }

configure_and_build "$build/cpp"
record plain in_dir "$build/cpp"

no_fma() { GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$build/cpp/$1"; }
record no-fma no_fma
same_as_plain no-fma "glibc without AVX2 and FMA"

if grep -qw fma /proc/cpuinfo 2> /dev/null; then
  configure_and_build "$build/cpp-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON
  record fma in_dir "$build/cpp-fma"
  same_as_plain fma "GCC with -mfma -ffp-contract=fast"
  clang=$(command -v clang++ || ls /usr/bin/clang++-[0-9]* 2> /dev/null | sort -V | tail -n 1 || true)
  if [ -n "$clang" ]; then
    CXX="$clang" configure_and_build "$build/cpp-clang-fma" -DKORVANTHEL_FUSED_MULTIPLY_ADD=ON \
      -DKORVANTHEL_OPENMP=OFF
    record clang-fma in_dir "$build/cpp-clang-fma"
    same_as_plain clang-fma "Clang with -mfma -ffp-contract=on"
  else
    echo "no Clang: its build skipped"
  fi
else
  echo "this processor has no FMA: the builds that fuse skipped"
fi

wine=$(command -v wine || command -v wine64 || true)
if [ -n "$wine" ]; then
  bash "$here/windows_build.sh" "$build/windows" > /dev/null
  x86_64-w64-mingw32-g++-posix -std=gnu++17 -O2 -I"$root/src/core" -static \
    "$here/exact_log_check.cpp" "$root/src/core/exactLog.cpp" \
    -o "$build/windows/korvanthel_exact_log_check.exe"
  export WINEPREFIX="$build/wine" WINEDEBUG=-all
  under_wine() { "$wine" "$build/windows/$1.exe" 2> /dev/null | tr -d '\r'; }
  record wine under_wine
  same_as_plain wine "the Windows cross-build under wine"
else
  echo "no wine: the Windows build's run skipped"
fi
