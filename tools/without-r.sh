#!/usr/bin/env bash
# Runs a command with R out of reach: a PATH on which neither R nor Rscript
# is found (the other programs of the PATH stay, through links), no
# variable of R's or of the compilers' include paths, and R's headers not
# found by the C++ compiler. The builds of the core that must not need R
# (the C++ tests, the MPI program, the benchmarks) run under it.
#
#   bash tools/without-r.sh COMMAND [ARGS...]
#
# The links live in build/without-r/bin, kept between calls: CMake records
# the paths of the compiler and of make it found there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
farm="$root/build/without-r"
if [ ! -d "$farm/bin" ] || [ "$(cat "$farm/path" 2> /dev/null)" != "$PATH" ]; then
  mkdir -p "$root/build"
  fresh=$(mktemp -d "$root/build/without-r.XXXXXX")
  mkdir "$fresh/bin"
  declare -A seen=([R]=1 [Rscript]=1)
  IFS=: read -r -a dirs <<< "$PATH"
  for dir in "${dirs[@]}"; do
    [ -d "$dir" ] || continue
    links=()
    for program in "$dir"/*; do
      name=${program##*/}
      # The first of a name on the PATH, as the shell would find it.
      [ -z "${seen[$name]:-}" ] && [ -x "$program" ] || continue
      seen[$name]=1
      links+=("$program")
    done
    [ ${#links[@]} -eq 0 ] || ln -s "${links[@]}" "$fresh/bin/"
  done
  printf '%s' "$PATH" > "$fresh/path"
  rm -rf "$farm"
  mv "$fresh" "$farm"
fi
unset R_HOME R_LIBS R_LIBS_USER R_LIBS_SITE R_INCLUDE_DIR R_SHARE_DIR R_DOC_DIR \
  CPATH CPLUS_INCLUDE_PATH C_INCLUDE_PATH
export PATH="$farm/bin"
if command -v R > /dev/null || command -v Rscript > /dev/null; then
  echo "without-r: R is still on the PATH" >&2
  exit 1
fi
if echo '#include <R.h>' | "${CXX:-c++}" -x c++ -fsyntax-only - > /dev/null 2>&1; then
  echo "without-r: the compiler still finds R's headers" >&2
  exit 1
fi
exec "$@"
