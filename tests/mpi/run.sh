#!/usr/bin/env bash
# The tests of korvanthel-mpi: builds it, compares its trees on 1 to 4 ranks
# with lrclust() (tests/mpi/compare.R and the program's case of
# tests/testthat/test-items-file.R), then stops a run after a checkpoint and
# resumes it, and kills one rank of a run (tests/mpi/interrupt.sh), and checks
# the ranks' comparison of their arithmetic (tests/mpi/arithmetic.sh), and
# builds it once more from the source package (R CMD build of the committed
# tree), which must carry all it needs. Needs Open MPI (mpirun, mpicxx) and
# the package installed in the R library.
# The program is configured and built with R out of reach, JOBS compiles
# at once (default: tools/jobs.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/mpi"
jobs=$(bash "$root/tools/jobs.sh")

if ! command -v mpirun > /dev/null || ! command -v mpicxx > /dev/null; then
  echo "Open MPI (openmpi-bin, libopenmpi-dev) is needed: bash tools/setup.sh --tests" >&2
  exit 1
fi

mkdir -p "$build"
# Configured and built with R out of reach: the program needs none.
without_r=(bash "$root/tools/without-r.sh")
"${without_r[@]}" cmake -S "$root/inst/mpi" -B "$build" > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
"${without_r[@]}" cmake --build "$build" -j "$jobs" > "$build.build.log" 2>&1 ||
  { cat "$build.build.log"; exit 1; }
echo "korvanthel-mpi built without R"
program="$build/korvanthel-mpi"

# As root (in CI) Open MPI wants to be told; ranks may outnumber the cores
# and must not be bound to one core each, since they run threads.
export MPIRUN="mpirun --allow-run-as-root --oversubscribe --bind-to none"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

printf '\n---- trees against lrclust, 1 to 4 ranks ----\n'
Rscript "$here/compare.R" "$program"

printf '\n---- the R files of the program ----\n'
KORVANTHEL_MPI_PROGRAM="$program" NOT_CRAN=true Rscript -e 'testthat::test_file("'"$root"'/tests/testthat/test-items-file.R", package = "Korvanthel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'

printf '\n---- the ranks compare their arithmetic ----\n'
bash "$here/arithmetic.sh" "$program"

printf '\n---- stop, resume, a rank killed ----\n'
bash "$here/interrupt.sh" "$program"
printf '\n---- built from the source package ----\n'
bash "$here/from-source-package.sh" "$program"
echo "MPI tests passed"
