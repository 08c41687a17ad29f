#!/usr/bin/env bash
# The source package carries what builds korvanthel-mpi: R CMD build of the
# committed tree (HEAD), unpacked, and the program built from its inst/mpi
# with R out of reach; on one items file it must write the tree that
# PROGRAM (built from the repository) writes, byte for byte.
#
#   bash tests/mpi/from-source-package.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$1
jobs=$(bash "$root/tools/jobs.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/Korvanthel"
git -C "$root" archive --format=tar HEAD | tar -x -C "$work/Korvanthel"
(cd "$work" && R CMD build --no-build-vignettes --no-manual Korvanthel) > "$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/unpacked"
tar -xzf "$work"/Korvanthel_*.tar.gz -C "$work/unpacked"
source="$work/unpacked/Korvanthel"
for needed in inst/mpi/CMakeLists.txt inst/mpi/README.md tools/core.cmake src/core/sources.mk; do
  [ -f "$source/$needed" ] || { echo "the source package lacks $needed" >&2; exit 1; }
done
without_r=(bash "$root/tools/without-r.sh")
"${without_r[@]}" cmake -S "$source/inst/mpi" -B "$work/program" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
"${without_r[@]}" cmake --build "$work/program" -j "$jobs" > "$work/compile.log" 2>&1 ||
  { cat "$work/compile.log"; exit 1; }
Rscript -e 'set.seed(8); Korvanthel::writeItems(matrix(rpois(300 * 6, 2), 300), commandArgs(TRUE)[1])' \
  "$work/items.bin"
for built in "$program" "$work/program/korvanthel-mpi"; do
  "$built" --items "$work/items.bin" --out "$work/$(basename "$(dirname "$built")").tree" \
    --resolution 1 --threads 2 --progress 0 2> /dev/null
done
cmp "$work/$(basename "$(dirname "$program")").tree" "$work/program.tree"
echo "built from inst/mpi of the source package; its tree is the repository build's"
