#!/usr/bin/env bash
# Cross-compiles every file of src/ for 64-bit Windows with Debian's
# MinGW-w64, with the flags of src/Makevars.win, and links the core with the
# fingerprint program of the tests into an executable, so that the Windows
# branches compile and the system functions they call exist. The R glue
# (exports.cpp, init.cpp) is compiled against R's and Rcpp's headers of this
# machine (R's API is the same there); it is not linked, which would need
# R.dll.
#
#   windows_build.sh OUTPUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/windows}
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" > /dev/null; then
  echo "$cxx not found: tools/setup.sh --tests installs it" >&2
  exit 1
fi
eigen=$(Rscript -e "cat(system.file('include', package = 'RcppEigen'))")
rcpp=$(Rscript -e "cat(system.file('include', package = 'Rcpp'))")
r_include=$(Rscript -e "cat(R.home('include'))")
# What R on Windows passes from src/Makevars.win, as make evaluates it.
makevars() {
  make -s -f "$root/src/Makevars.win" -f - SHLIB_OPENMP_CXXFLAGS=-fopenmp print <<'MAKE'
print:
	@echo $(PKG_CPPFLAGS) $(PKG_CXXFLAGS)
MAKE
}
flags=$(makevars)
mkdir -p "$out"
rm -f "$out"/*.o "$out"/*.exe
core=()
for source in "$root"/src/*.cpp; do
  name=$(basename "$source" .cpp)
  # shellcheck disable=SC2086
  "$cxx" -std=gnu++17 -O2 -Wall $flags -isystem "$eigen" -isystem "$rcpp" -isystem "$r_include" \
    -Wno-ignored-attributes -c "$source" -o "$out/$name.o"
  case "$name" in exports | init) ;; *) core+=("$out/$name.o") ;; esac
done
tests=()
for source in test_support reference engine_runner fingerprint; do
  "$cxx" -std=gnu++17 -O2 -fopenmp -I"$root/src" -isystem "$eigen" -Wno-ignored-attributes \
    -c "$here/$source.cpp" -o "$out/$source.o"
  tests+=("$out/$source.o")
done
"$cxx" -static -fopenmp -o "$out/korvanthel_fingerprint.exe" "${core[@]}" "${tests[@]}"
echo "src/ compiled for Windows, the core linked: $out/korvanthel_fingerprint.exe"
