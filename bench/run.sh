#!/bin/sh
# Builds and runs the benchmarks, each in one run whose ratios are measured
# side by side:
#   bench/engines.cpp  the core without R (fast vs literal loop, the floor,
#                      whole run, interrupt polling), built under build/bench;
#   bench/threads.cpp  the speedup over one thread per phase at 16,000 items;
#   bench/tablefree.cpp the table loop against the table-free loop, time and
#                      peak memory side by side, and its recomputations;
#   bench/statisticsIndex.cpp the loop with the statistics index against the
#                      loop that scans every row, per data type: time per
#                      phase, criteria per merge, peak, same trees;
#   bench/lrclust.R    lrclust against fastcluster and stats::hclust, time
#                      and peak memory;
#   bench/scale.R      lrclust on all cores against fastcluster at 16,000
#                      items, and the peak of each form of diss;
#   bench/checks.R     lrclust against its entry point alone, and the cost of
#                      the variance-cancellation check;
#   bench/support.R    100 replicates of lrboot against one clustering of
#                      2,000 items.
# bench/latency.R, run on its own (about 20 minutes), times interrupts and
# time limits from the signal to the return to R, dense and sparse, on one
# thread and on the default threads.
# build/bench/korvanthel_statistics_index one index 1000000 (or 10000000),
# run on its own, times the index alone at those sizes.
# bench/delayed.R, run on its own (about 20 minutes and 200 MB of disk under
# /tmp), writes 200,000 x 2,000 counts to an HDF5 file and measures the peak
# memory of reading and clustering them a block at a time.
# The package is installed from the current tree into build/bench/Rlib, from
# a copy, so that the run measures the sources as they are and builds
# nothing inside src/.
#
# Usage: bench/run.sh [sizes for lrclust.R...]
# Run it on an otherwise idle machine: other heavy jobs distort the ratios.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
mkdir -p "$build"

echo "== building the core benchmarks"
cmake -S "$root/bench" -B "$build" > "$build/cmake.log"
cmake --build "$build" -j2 > "$build/build.log" || { cat "$build/build.log"; exit 1; }

echo "== installing Korvanthel from the current tree into $build/Rlib"
copy="$build/pkg/Korvanthel"
rm -rf "$build/pkg" "$build/Rlib"
mkdir -p "$copy" "$build/Rlib"
for entry in DESCRIPTION NAMESPACE R src man inst; do
  if [ -e "$root/$entry" ]; then cp -R "$root/$entry" "$copy/"; fi
done
rm -f "$copy"/src/*.o "$copy"/src/*.so
R CMD INSTALL --no-test-load -l "$build/Rlib" "$copy" > "$build/install.log" 2>&1 ||
  { cat "$build/install.log"; exit 1; }

echo "== core benchmarks (load average: $(cat /proc/loadavg))"
"$build/korvanthel_bench"

echo
echo "== threads: speedup per phase at 16,000 items"
"$build/korvanthel_threads"

echo
echo "== table loop against table-free loop, and the table-free loop's recomputations"
"$build/korvanthel_tablefree" compare
"$build/korvanthel_tablefree" rescans

echo
echo "== the statistics index against the scan of every row"
"$build/korvanthel_statistics_index" compare nb zi 65536
"$build/korvanthel_statistics_index" compare rounded gaussian 262144
"$build/korvanthel_statistics_index" compare integers gaussian 131072

echo
echo "== lrclust against fastcluster and stats::hclust"
cd "$root"
R_LIBS="$build/Rlib${R_LIBS:+:$R_LIBS}" Rscript bench/lrclust.R "$@"

echo
echo "== lrclust on all cores against fastcluster at 16,000 items; peaks by form of diss"
R_LIBS="$build/Rlib${R_LIBS:+:$R_LIBS}" Rscript bench/scale.R

echo
echo "== lrclust against its entry point, and its input checks"
R_LIBS="$build/Rlib${R_LIBS:+:$R_LIBS}" Rscript bench/checks.R

echo
echo "== lrboot's replicates against one clustering"
R_LIBS="$build/Rlib${R_LIBS:+:$R_LIBS}" Rscript bench/support.R
