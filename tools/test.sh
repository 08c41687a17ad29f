#!/usr/bin/env bash
# The whole test suite: installs what is missing, then the R tests, the C++
# tests (plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and a
# bounded fuzz run), the distributed program on 1 to 4 MPI ranks, the entry
# point's R tests under valgrind, and
# R CMD check of the built package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/setup.sh --tests

step() { printf '\n==== %s ====\n' "$*"; }

step "install"
R CMD INSTALL --preclean . > build-install.log 2>&1 || { cat build-install.log; exit 1; }
rm -f build-install.log

step "R tests"
# Includes the tests that start child R processes (interrupt, memory limit).
NOT_CRAN=true Rscript -e 'testthat::test_dir("tests/testthat", package = "Korvanthel", load_package = "installed", reporter = testthat::ProgressReporter$new(show_praise = FALSE), stop_on_failure = TRUE)'

step "C++ tests, sanitizers and fuzzing"
bash tests/cpp/run.sh

step "distributed program (MPI)"
bash tests/mpi/run.sh

step "entry point under valgrind"
if command -v valgrind > /dev/null; then
  R --vanilla -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --quiet" \
    -e 'testthat::test_file("tests/testthat/test-entry-point.R", package = "Korvanthel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'
else
  echo "valgrind not found: skipped"
fi

step "R CMD check"
bash tools/check.sh
echo "all tests passed"
