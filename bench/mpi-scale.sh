#!/usr/bin/env bash
# Times korvanthel-mpi on this machine for ranks x threads at several sizes,
# for the model of bench/mpi-model.R. Items are negative-binomial counts of
# 20 values per item (levels 0.5, 3 and 20, size 1), written by writeItems()
# with the installed package. One line per run goes to the CSV: items,
# ranks, threads, seconds, first-pass and merge seconds, allreduce seconds
# (waiting for slower ranks included), the latency of a bare allreduce
# (timed after a barrier every 64 merges), the rows rescanned, the load
# average before the run and OpenMP's wait policy (passive for several
# ranks, unless WAIT_POLICY says otherwise).
#
#   bash bench/mpi-scale.sh OUT.csv "n1 n2 ..." "P1xT1 P2xT2 ..." [ROUNDS]
#
# Configurations are interleaved round by round, so that the machine's load
# weighs on all alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
sizes=$2
configs=$3
rounds=${4:-1}
build="$root/build/mpi-bench"
cmake -S "$root/inst/mpi" -B "$build" > /dev/null
cmake --build "$build" -j4 > /dev/null
program="$build/korvanthel-mpi"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
Rscript -e '
  suppressPackageStartupMessages(library(Korvanthel))
  args <- commandArgs(TRUE)
  for (n in as.numeric(strsplit(args[2], " ")[[1]])) {
    set.seed(n)
    mu <- rep(sample(c(0.5, 3, 20), n, TRUE), 20)
    x <- matrix(as.double(rnbinom(n * 20, mu = mu, size = 1)), n)
    writeItems(x, file.path(args[1], sprintf("nb%d.items", n)))
  }' "$data" "$sizes"
[ -s "$out" ] || echo "items,ranks,threads,seconds,first_pass,merges,allreduce,allreduce_max,allreduce_min,latency_us,rescans,rescanned_entries,load,wait_policy" > "$out"
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2"; }
for round in $(seq 1 "$rounds"); do
  for n in $sizes; do
    for config in $configs; do
      ranks=${config%x*}
      threads=${config#*x}
      load=$(cut -d' ' -f1 /proc/loadavg)
      log="$data/run.log"
      # Several ranks on one machine: the threads of a rank that waits in the
      # allreduce must not spin on the cores the others need.
      policy=${WAIT_POLICY:-$([ "$ranks" -gt 1 ] && echo passive || echo active)}
      OMP_WAIT_POLICY=$policy mpirun --allow-run-as-root --oversubscribe --bind-to none \
        -x OMP_WAIT_POLICY -np "$ranks" "$program" \
        --items "$data/nb$n.items" --out "$data/tree" --threads "$threads" --progress 0 > "$log" 2>&1 ||
        { cat "$log"; exit 1; }
      merges=$((n - 1))
      line="$n,$ranks,$threads,$(field seconds "$log"),$(field first_pass "$log"),$(field merges "$log"),$(field allreduce "$log")"
      seconds() { printf '%.3f' "$(echo "$1 * $merges / 1000000" | bc -l)"; }
      line="$line,$(seconds "$(field allreduce_max_us "$log")"),$(seconds "$(field allreduce_min_us "$log")")"
      line="$line,$(field latency_us "$log"),$(field rescans "$log"),$(field rescanned_entries "$log"),$load,$policy"
      echo "$line" | tee -a "$out"
    done
  done
done
