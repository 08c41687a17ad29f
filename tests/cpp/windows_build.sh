#!/usr/bin/env bash
# Cross-compiles every source of the package (the objects src/Makevars.win
# names) for 64-bit Windows with Debian's MinGW-w64, with its flags, and
# links the core with the fingerprint program of the tests into an
# executable, so that the Windows branches compile and the system functions
# they call exist. The R glue (src/r/) is compiled against R's and Rcpp's
# headers of this machine (R's API is the same there); it is not linked,
# which would need R.dll. The core itself takes Eigen from the system.
# JOBS (default: tools/jobs.sh) sources are compiled at once.
#
#   windows_build.sh OUTPUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" > /dev/null; then
  echo "$cxx not found: tools/setup.sh --tests installs it" >&2
  exit 1
fi
eigen=${EIGEN_INCLUDE_DIR:-/usr/include/eigen3}
rcpp=$(Rscript -e "cat(system.file('include', package = 'Rcpp'))")
rcpp_eigen=$(Rscript -e "cat(system.file('include', package = 'RcppEigen'))")
r_include=$(Rscript -e "cat(R.home('include'))")
# What R on Windows takes from src/Makevars.win, as make evaluates it there.
makevars() {
  # Not a job of the make that may have started this script.
  (cd "$root/src" && env -u MAKEFLAGS -u MFLAGS make -s -f Makevars.win -f - \
    SHLIB_OPENMP_CXXFLAGS=-fopenmp "$1" <<'MAKE'
flags:
	@echo $(PKG_CPPFLAGS) $(PKG_CXXFLAGS)
objects:
	@echo $(OBJECTS)
MAKE
  )
}
flags=$(makevars flags)
jobs=$(bash "$root/tools/jobs.sh")
rm -f "$out"/*.o "$out"/*.exe
# Compiles run in the background, at most `jobs` at once; a failure is
# counted when its compile is waited for.
running=0
failed=0
spawn() {
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  "$@" &
  running=$((running + 1))
}
# The package's flags name folders relative to src/.
in_src() { (cd "$root/src" && "$@"); }
core=()
for object in $(makevars objects); do
  source="$root/src/${object%.o}.cpp"
  name=$(basename "$object" .o)
  case "$object" in
    core/*) includes=(-isystem "$eigen") ;;
    *) includes=(-isystem "$rcpp_eigen" -isystem "$rcpp" -isystem "$r_include") ;;
  esac
  # shellcheck disable=SC2086
  spawn in_src "$cxx" -std=gnu++17 -O2 -Wall $flags "${includes[@]}" \
    -Wno-ignored-attributes -c "$source" -o "$out/$name.o"
  case "$object" in core/*) core+=("$out/$name.o") ;; esac
done
tests=()
for source in test_support reference engine_runner fingerprint; do
  spawn "$cxx" -std=gnu++17 -O2 -fopenmp -I"$root/src/core" -isystem "$eigen" -Wno-ignored-attributes \
    -c "$here/$source.cpp" -o "$out/$source.o"
  tests+=("$out/$source.o")
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] || { echo "the Windows cross-build failed" >&2; exit 1; }
"$cxx" -static -fopenmp -o "$out/korvanthel_fingerprint.exe" "${core[@]}" "${tests[@]}"
echo "the package compiled for Windows, the core linked: $out/korvanthel_fingerprint.exe"
