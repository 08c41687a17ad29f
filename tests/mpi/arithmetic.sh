#!/usr/bin/env bash
# The ranks' start-up comparison of their arithmetic: ranks of which one
# runs with glibc told that the CPU lacks AVX2 and FMA still agree, and give
# lrclust()'s tree; a rank of a build that lets the compiler reassociate
# (-fassociative-math, -freciprocal-math: the parts of -ffast-math that the
# sources do not refuse at compile time; its logarithm gives other bits)
# makes the job refuse to run, with the message saying why.
#
#   arithmetic.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$1
launcher=${MPIRUN:-mpirun --allow-run-as-root --oversubscribe --bind-to none}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

Rscript -e 'suppressMessages(library(Korvanthel)); set.seed(3)
  x <- matrix(rnbinom(400 * 20, mu = 2, size = 0.5), 400)
  writeItems(x, file.path(commandArgs(TRUE)[1], "items"))
  saveRDS(suppressWarnings(lrclust(x, diss = "none", resolution = 0, threads = 2))[c("merge", "height", "order")],
          file.path(commandArgs(TRUE)[1], "want.rds"))' "$work"
args=(--items "$work/items" --out "$work/tree" --threads 1 --chunk 7 --progress 0)

# shellcheck disable=SC2086
$launcher -np 2 "$program" "${args[@]}" : -np 1 -x GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA \
  "$program" "${args[@]}" > /dev/null 2>&1
Rscript -e 'suppressMessages(library(Korvanthel))
  got <- readTree(file.path(commandArgs(TRUE)[1], "tree"))
  want <- readRDS(file.path(commandArgs(TRUE)[1], "want.rds"))
  if (!identical(got$merge, want$merge) || !identical(got$height, want$height) ||
      !identical(got$order, want$order)) stop("mixed settings: not lrclust()s tree")' "$work"
echo "3 ranks, one without AVX2 and FMA: lrclust()'s tree"

cmake -S "$root/inst/mpi" -B "$root/build/mpi-reassociating" \
  -DCMAKE_CXX_FLAGS="-fassociative-math -fno-signed-zeros -fno-trapping-math -freciprocal-math" \
  > "$root/build/mpi-reassociating.configure.log" 2>&1
cmake --build "$root/build/mpi-reassociating" -j "${JOBS:-2}" > "$root/build/mpi-reassociating.build.log" 2>&1
status=0
# shellcheck disable=SC2086
$launcher -np 1 "$program" "${args[@]}" : -np 1 "$root/build/mpi-reassociating/korvanthel-mpi" \
  "${args[@]}" > "$work/out.txt" 2>&1 || status=$?
if [ "$status" = 0 ] || ! grep -q "the ranks' floating-point arithmetic differs" "$work/out.txt"; then
  echo "a rank built to reassociate was not refused (status $status):" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
echo "a rank built to reassociate: refused"
