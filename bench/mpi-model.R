# A model of korvanthel-mpi's time, fitted to runs of bench/mpi-scale.sh on
# one machine, and its prediction for 10,000,000 items on 16 and 64
# machines.
#
#   Rscript bench/mpi-model.R RUNS.csv [RUNS2.csv ...]
#
# bench/mpi-measured.csv holds the runs of 2026-12-25 on a 15-core virtual
# machine shared with other heavy jobs (load average 9 to 16).
#
# The model, for n items on P ranks of T threads:
#   first pass  c_f * n^2/2 / (P T e_T)            every entry once
#   merges      c_u * n^2/2 / (P T e_T) * I_P       one entry per slot and merge
#             + c_f * R                             rescans: one thread each
#             + n * (L_P + f)                       allreduce latency, fork/join
# with c_f the seconds per criterion evaluation and c_u per slot and merge
# (one evaluation and a cache update), fitted on one thread; e_T the
# efficiency of T threads; R = r n^2/2 the entries that rescans recompute
# (r measured, about constant in n); I_P the imbalance of the chunked row
# layout, computed from it; L_P the latency of a bare allreduce of the vote
# (measured here on shared memory for P <= 4, assumed for networks beyond).
# Files of older runs may lack the wait-policy column.
readRuns <- function(file) {
  runs <- read.csv(file)
  if (is.null(runs$wait_policy)) runs$wait_policy <- "active"
  runs
}
runs <- do.call(rbind, lapply(commandArgs(TRUE), readRuns))
runs$pairs <- runs$items^2 / 2

cat("Measured (seconds; allreduce per merge in microseconds):\n")
shown <- data.frame(items = runs$items, ranks = runs$ranks, threads = runs$threads,
                    seconds = runs$seconds, first_pass = runs$first_pass, merges = runs$merges,
                    allreduce_us = round(1e6 * runs$allreduce / (runs$items - 1), 1),
                    bare_us = runs$latency_us, rescanned = round(runs$rescanned_entries / runs$pairs, 4),
                    load = runs$load, wait = runs$wait_policy)
print(shown, row.names = FALSE)

one <- runs[runs$ranks == 1 & runs$threads == 1, ]
if (!nrow(one)) stop("a run of 1 rank x 1 thread is needed to fit the costs")
cF <- median(one$first_pass / one$pairs)
r <- median(runs$rescanned_entries / runs$pairs)
cU <- median((one$merges - cF * one$rescanned_entries) / one$pairs)
# Efficiency of threads: merge phase of 1 x T against 1 x 1, at the same n.
efficiency <- function(T) {
  same <- runs[runs$ranks == 1 & runs$threads == T, ]
  if (!nrow(same) || T == 1) return(1)
  base <- one[match(same$items, one$items), ]
  ok <- !is.na(base$merges)
  if (!any(ok)) return(NA)
  median((base$merges[ok] - cF * base$rescanned_entries[ok]) /
           (same$merges[ok] - cF * same$rescanned_entries[ok]) / T)
}
latency <- tapply(runs$latency_us, runs$ranks, median) * 1e-6

# The chunked layout (mpi/ranks.cpp: chunkFor): the largest share of the
# active slots over the mean share, averaged over the merges by their work.
chunkFor <- function(n, P) max(256, floor(n / (P * 64)))
imbalance <- function(n, P, samples = 400) {
  if (P == 1) return(1)
  C <- chunkFor(n, P)
  m <- round(seq(n, 2, length.out = samples))
  worst <- vapply(m, function(mm) {
    full <- mm %/% (C * P)
    rest <- mm - full * C * P
    share <- full * C + pmin(C, pmax(0, rest - (0:(P - 1)) * C))
    max(share) / (mm / P)
  }, numeric(1))
  sum(worst * m) / sum(m)
}

cat(sprintf(paste0("\nFitted: c_f = %.1f ns per evaluation, c_u = %.1f ns per slot and merge, ",
                   "rescans r = %.4f n^2/2 entries\n"), 1e9 * cF, 1e9 * cU, r))
for (T in sort(unique(runs$threads))) cat(sprintf("  e_%d = %.2f\n", T, efficiency(T)))
for (P in names(latency)) cat(sprintf("  L_%s = %.1f us (bare allreduce, shared memory)\n", P,
                                      1e6 * latency[[P]]))

# The model against the runs it was fitted to.
predict <- function(n, P, T, L, e = efficiency(T), f = 5e-6, rescanThreads = 1) {
  first <- cF * n^2 / 2 / (P * T * e)
  merge <- cU * n^2 / 2 / (P * T * e) * imbalance(n, P)
  rescans <- cF * r * n^2 / 2 / rescanThreads
  fixed <- n * (L + f)
  c(first = first, merge = merge, rescans = rescans, fixed = fixed,
    total = first + merge + rescans + fixed)
}
cat("\nModel against the runs:\n")
check <- t(mapply(function(n, P, T) {
  L <- if (as.character(P) %in% names(latency)) latency[[as.character(P)]] else 0
  predict(n, P, T, L)[["total"]]
}, runs$items, runs$ranks, runs$threads))
print(data.frame(items = runs$items, ranks = runs$ranks, threads = runs$threads,
                 measured = runs$seconds, model = round(as.vector(check), 2)), row.names = FALSE)

# 10,000,000 items on machines of this one's speed, 15 threads each, one
# rank a machine. Allreduce of ~300 bytes: about 2 us per tree level on
# InfiniBand, 25 us on 10 Gb Ethernet (latencies typical of such networks;
# not measured here).
n <- 1e7
T <- 15
eT <- efficiency(max(runs$threads[runs$ranks == 1]))
cat(sprintf("\nPrediction for %.0e items, %d threads a machine (e = %.2f), in hours:\n", n, T, eT))
rows <- list()
for (P in c(16, 64)) {
  for (net in c(InfiniBand = 2e-6, Ethernet = 25e-6)) {
    L <- net * log2(P) + 2e-6
    for (split in c(1, T)) {
      p <- predict(n, P, T, L, e = eT, rescanThreads = split)
      rows[[length(rows) + 1]] <- data.frame(
        machines = P, network = if (net < 1e-5) "InfiniBand" else "10GbE",
        rescan_threads = split, first_pass = p[["first"]] / 3600, merges = p[["merge"]] / 3600,
        rescans = p[["rescans"]] / 3600, latency = p[["fixed"]] / 3600, total = p[["total"]] / 3600,
        imbalance = imbalance(n, P))
    }
  }
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
cat("rescan_threads 1: today's loop (a row is rescanned by one thread while the others wait);\n",
    "rescan_threads 15: the rescan split over the rank's threads.\n", sep = "")
