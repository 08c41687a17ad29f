#!/usr/bin/env bash
# The test suite. Installs what is missing, then
#
#   bash tools/test.sh          everything: the R tests, the C++ tests (plain,
#                               their variants, under AddressSanitizer +
#                               UndefinedBehaviorSanitizer, fuzz runs, the
#                               Windows cross-build), the distributed program
#                               on 1 to 4 MPI ranks, the entry point's R tests
#                               under valgrind, the logarithm against MPFR on
#                               every one of 10^7 random arguments, and R CMD
#                               check of the built package;
#   bash tools/test.sh --quick  the package installed, the R tests, the plain
#                               C++ build and its tests.
#
# R CMD check (of the committed tree) and valgrind need nothing the other
# steps write, so they run alongside the C++ and MPI tests; their output is
# shown when they end. A table of each step's time closes the run.
# KORVANTHEL_LIB names a library to install the package into (otherwise R's
# first library); JOBS the compile jobs of the C++ builds (default: the usable
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=
case "${1:-}" in
  --quick) quick=yes ;;
  "") ;;
  *) echo "usage: bash tools/test.sh [--quick]" >&2; exit 2 ;;
esac
# shellcheck source=tools/library.sh
. tools/library.sh
logs=build/logs
# Steps run side by side: OpenMP's waiting threads sleep rather than spin
# (tests/cpp/run.sh says why). R CMD check's examples run beside the C++
# builds, so that an example's elapsed time says more about the load than
# about the example: the limit of a note is raised from 5 s to 15 s here
# (tools/check.sh alone keeps 5 s).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
export _R_CHECK_EXAMPLE_TIMING_THRESHOLD_=${_R_CHECK_EXAMPLE_TIMING_THRESHOLD_:-15}
mkdir -p "$logs"

started=$SECONDS
names=()
seconds=()
step() { printf '\n==== %s ====\n' "$*"; }
# Runs a step in the foreground and records its time.
timed() {
  local name=$1 start=$SECONDS
  shift
  step "$name"
  "$@"
  names+=("$name")
  seconds+=($((SECONDS - start)))
}

# Steps in the background: their output goes to a log shown when they are
# collected, their time to the table.
background=()
declare -A pid_of=()
alongside() {
  local name=$1 slug
  shift
  slug=$(echo "$name" | tr -c 'A-Za-z0-9\n' '-')
  set +e
  (
    set -e
    start=$SECONDS
    "$@"
    echo $((SECONDS - start)) > "$logs/$slug.seconds"
  ) > "$logs/$slug.log" 2>&1 &
  pid_of[$name]=$!
  set -e
  background+=("$name")
  echo "started alongside: $name"
}
collect() {
  local name slug failed=0
  for name in "${background[@]}"; do
    slug=$(echo "$name" | tr -c 'A-Za-z0-9\n' '-')
    wait "${pid_of[$name]}" || failed=1
    step "$name (ran alongside)"
    cat "$logs/$slug.log"
    names+=("$name (alongside)")
    seconds+=("$(cat "$logs/$slug.seconds" 2> /dev/null || echo failed)")
  done
  background=()
  return "$failed"
}

table() {
  local i
  [ ${#names[@]} -gt 0 ] || return 0
  printf '\n==== step times ====\n'
  for i in "${!names[@]}"; do printf '%-44s %6s s\n' "${names[$i]}" "${seconds[$i]}"; done
  printf '%-44s %6s s\n' "total, wall clock" $((SECONDS - started))
  printf '%-44s %6s s\n' "total without installing what was missing" $((SECONDS - started - seconds[0]))
}
# Background steps still running when a step fails are stopped; the table
# shows what ran.
finish() {
  local name
  for name in "${background[@]}"; do
    pkill -P "${pid_of[$name]}" 2> /dev/null || true
    kill "${pid_of[$name]}" 2> /dev/null || true
  done
  table
}
trap finish EXIT

timed "setup (what is missing)" bash tools/setup.sh --tests

install_step() {
  install_package --preclean . > "$logs/install.log" 2>&1 || { cat "$logs/install.log"; return 1; }
}
timed "install" install_step

# Includes the tests that start child R processes (interrupt, memory limit).
r_tests() {
  NOT_CRAN=true Rscript -e 'testthat::test_dir("tests/testthat", package = "Korvanthel", load_package = "installed", reporter = testthat::ProgressReporter$new(show_praise = FALSE), stop_on_failure = TRUE)'
}
timed "R tests" r_tests

if [ -n "$quick" ]; then
  timed "C++ tests, plain build" bash tests/cpp/run.sh --quick
  echo "quick tests passed"
  exit 0
fi

valgrind_tests() {
  if command -v valgrind > /dev/null; then
    R --vanilla -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --quiet" \
      -e 'testthat::test_file("tests/testthat/test-entry-point.R", package = "Korvanthel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'
  else
    echo "valgrind not found: skipped"
  fi
}
every_logarithm() {
  KORVANTHEL_EXACT_LOG_EVERY=true NOT_CRAN=true Rscript -e 'testthat::test_file("tests/testthat/test-exact-log.R", package = "Korvanthel", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)'
}
alongside "R CMD check" bash tools/check.sh
alongside "logarithm against MPFR on all 10^7 arguments" every_logarithm
alongside "entry point under valgrind" valgrind_tests

timed "C++ tests, variants, sanitizers and fuzzing" bash tests/cpp/run.sh
timed "distributed program (MPI)" bash tests/mpi/run.sh
collect
echo "all tests passed"
