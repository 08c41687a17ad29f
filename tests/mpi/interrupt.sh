#!/usr/bin/env bash
# A run of korvanthel-mpi stopped by SIGTERM after a checkpoint resumes to
# lrclust()'s tree bit for bit, and is refused by a run with another
# resolution; a run with one rank killed ends with an
# error within 10 s. Every wait has a generous deadline and waits for the
# event itself (a checkpoint written, a progress line), never a fixed time.
#
#   bash tests/mpi/interrupt.sh PROGRAM
set -euo pipefail
program=$1
mpirun=${MPIRUN:-mpirun --allow-run-as-root --oversubscribe --bind-to none}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local deadline
  deadline=$(echo "$(now) + $2" | bc)
  until eval "$1"; do
    [ "$(echo "$(now) < $deadline" | bc)" = 1 ] || return 1
    sleep 0.05
  done
}

# Counts of many ties: long enough a run (some seconds on one thread a rank)
# to be stopped in the middle.
Rscript -e '
  suppressPackageStartupMessages(library(Korvanthel))
  set.seed(8)
  x <- matrix(as.double(rpois(14000 * 5, 2)), ncol = 5)
  writeItems(x, file.path(commandArgs(TRUE), "items"))
  tree <- lrclust(x, diss = "none", resolution = 0, threads = 2)
  saveRDS(tree[c("merge", "height", "order")], file.path(commandArgs(TRUE), "expected.rds"))' "$work"

same_as_lrclust() {
  Rscript -e '
    suppressPackageStartupMessages(library(Korvanthel))
    dir <- commandArgs(TRUE)
    want <- readRDS(file.path(dir, "expected.rds"))
    got <- readTree(file.path(dir, "tree"))[c("merge", "height", "order")]
    if (!identical(got, want)) stop("the resumed tree differs from lrclust()'"'"'s")' "$work"
}

# In the foreground, or with `&` as the launcher itself, whose process id
# $! then is.
run() {
  # shellcheck disable=SC2086
  exec $mpirun -np 2 "$program" --items "$work/items" --out "$work/tree" --threads 1 "$@"
}

echo "stop after a checkpoint, resume"
# mpirun waits odls_base_sigkill_timeout (1 s by default) before it passes
# a stop on to the ranks; the ranks themselves stop at once.
export OMPI_MCA_odls_base_sigkill_timeout=0
(run --checkpoint "$work/state" --every 0.2 --progress 0 > "$work/first.log" 2>&1) &
launcher=$!
# A checkpoint holds 56 bytes (header, fingerprints, checksum) and 16 bytes
# a merge: wait for one of a thousand merges at least.
wait_for '[ -s "$work/state" ] && [ "$(stat -c %s "$work/state")" -gt 16056 ]' 300 ||
  fail "no checkpoint written"
kill -0 $launcher 2> /dev/null || fail "the run ended before it could be stopped"
start=$(now)
kill -TERM $launcher
status=0
wait $launcher || status=$?
took=$(elapsed "$start")
echo "  stopped in $took s, status $status"
[ "$status" -ne 0 ] || fail "a stopped run reported success"
[ "$(echo "$took < 5" | bc)" = 1 ] || fail "the ranks took $took s to stop"
[ ! -e "$work/tree" ] || fail "a stopped run wrote a tree"
# Made without a resolution, the checkpoint is refused by a run with one,
# and left as it was.
cp "$work/state" "$work/state.before"
status=0
(run --checkpoint "$work/state" --resolution 1 --progress 0 > "$work/other.log" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a checkpoint was resumed with another resolution"
grep -q "written with other options than this run's (--resolution)" "$work/other.log" ||
  { cat "$work/other.log"; fail "no message about the resolution"; }
cmp -s "$work/state" "$work/state.before" || fail "the refused checkpoint changed"
[ ! -e "$work/tree" ] || fail "a refused run wrote a tree"
echo "  refused with another resolution, the checkpoint left as it was"
(run --checkpoint "$work/state" --every 600 --progress 0 > "$work/resume.log" 2>&1) ||
  { cat "$work/resume.log"; fail "the resumed run failed"; }
grep -q "resuming from" "$work/resume.log" || fail "the run did not resume"
grep "resuming from" "$work/resume.log" | sed 's/^/  /'
same_as_lrclust
echo "  the resumed tree is lrclust()'s"
unset OMPI_MCA_odls_base_sigkill_timeout

echo "one rank killed"
rm -f "$work/tree"
(run --progress 0.2 > "$work/killed.log" 2>&1) &
launcher=$!
wait_for 'grep -q "merge [0-9]* of" "$work/killed.log"' 300 || fail "the run never merged"
victim=$(pgrep -P $launcher | tail -1)
[ -n "$victim" ] || fail "no rank found"
start=$(now)
kill -KILL "$victim"
status=0
wait $launcher || status=$?
took=$(elapsed "$start")
echo "  the job ended $took s after the kill, status $status"
[ "$status" -ne 0 ] || fail "a job with a killed rank reported success"
[ "$(echo "$took < 10" | bc)" = 1 ] || fail "the job took $took s to end"
grep -q "exited on signal 9" "$work/killed.log" || { cat "$work/killed.log"; fail "no message about the rank"; }
grep "exited on signal" "$work/killed.log" | sed 's/^/  /'
