# lrboot() against one clustering of the same data, side by side in one run:
# n items of 60 negative-binomial counts in three groups (levels 2, 10 and
# 40, size 5), the tree by lrclust(diss = "none", resolution = 1), then
# `replicates` replicates. The ratio is the time of all the replicates over
# that of one clustering; each replicate costs one clustering from the
# items' sums, so it stays near the number of replicates.
#
# Run: Rscript bench/support.R [items] [replicates]   (default 2000 100)
#
# Each of `rounds` rounds times `repeats` clusterings, the replicates, and
# `repeats` clusterings again, so that both see the same machine; the ratio
# of a round is the replicates' time over the median clustering of that
# round, and the run reports every round and the median ratio.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
replicates <- if (length(args) >= 2) as.integer(args[2]) else 100L
if (is.na(n) || n < 3 || is.na(replicates) || replicates < 1) {
  stop("items must be a whole number of at least 3, replicates of at least 1")
}
perItem <- 60L
repeats <- 5L
rounds <- 3L

suppressPackageStartupMessages(library(Korvanthel))

elapsed <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]

set.seed(20240611)
sizes <- c(n %/% 3, n %/% 3, n - 2L * (n %/% 3))
x <- matrix(as.double(rnbinom(n * perItem, mu = rep(c(2, 10, 40), sizes), size = 5)),
            nrow = n)
cluster <- function() lrclust(x, diss = "none", resolution = 1)
tree <- cluster()
cat(sprintf("%d items x %d values, %d threads, %d replicates (load average: %s)\n", n, perItem,
            tree$threads, replicates, paste(readLines("/proc/loadavg"), collapse = "")))
cat(sprintf("%5s  %12s  %14s  %13s  %8s\n", "round", "one tree (s)", "replicates (s)",
            "per replicate", "ratio"))
ratio <- numeric(rounds)
for (round in seq_len(rounds)) {
  times <- numeric(0)
  for (r in seq_len(repeats)) times <- c(times, elapsed(cluster()))
  set.seed(round)
  total <- elapsed(boot <- lrboot(tree, x, replicates = replicates, groups = 3))
  for (r in seq_len(repeats)) times <- c(times, elapsed(cluster()))
  one <- stats::median(times)
  ratio[round] <- total / one
  cat(sprintf("%5d  %12.3f  %14.3f  %13.3f  %8.1f\n", round, one, total, total / replicates,
              ratio[round]))
}
cat(sprintf("median ratio %.1f (replicates over one tree)\n", stats::median(ratio)))
cat(sprintf("groups of the last round: jaccard %s, branch support %s\n",
            paste(sprintf("%.3f", boot$groups$jaccard), collapse = " "),
            paste(sprintf("%.2f", boot$groups$support), collapse = " ")))
