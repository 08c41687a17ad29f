# What lrclust() adds around the clustering itself, side by side in one run:
# the entry point Korvanthel_Cpp_hclust (no input checks in R, heights and
# dissimilarities as computed) against lrclust() (argument checks, the
# magnitude bound, the variance-cancellation check, negative values
# reported as 0), and the cancellation check alone, on n items of 20
# zero-inflated counts (negative binomial, size 0.5, mean 2), dense and as
# a dgCMatrix.
#
# Run: Rscript bench/checks.R [sizes...]      (default 2000 4000)
#
# Times are the fastest of `repeats` runs, the calls taking turns.
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) > 0) sort(as.integer(args)) else c(2000L, 4000L)
if (anyNA(sizes) || any(sizes < 2)) stop("sizes must be whole numbers of at least 2")
perItem <- 20L
repeats <- 5L

suppressPackageStartupMessages(library(Korvanthel))

elapsed <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]

cat(sprintf("%6s  %10s  %10s  %8s  %12s  %12s\n", "items", "entry (s)", "lrclust (s)",
            "ratio", "check (s)", "check sparse"))
for (n in sizes) {
  set.seed(20240611)
  x <- matrix(as.double(rnbinom(n * perItem, size = 0.5, mu = 2)), nrow = n)
  values <- as.vector(t(x))
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  dense <- Korvanthel:::itemBlocks(x, NULL)
  blocks <- Korvanthel:::itemBlocks(sparse, NULL)
  best <- c(entry = Inf, lrclust = Inf, check = Inf, sparseCheck = Inf)
  for (r in seq_len(repeats)) {
    best["entry"] <- min(best["entry"], elapsed(
      .Call("Korvanthel_Cpp_hclust", values, n, perItem, TRUE, TRUE, PACKAGE = "Korvanthel")))
    best["lrclust"] <- min(best["lrclust"], elapsed(lrclust(x, reorder = TRUE)))
    best["check"] <- min(best["check"], elapsed(
      Korvanthel:::warnCancellation(dense, zerosApart = TRUE, caller = "bench")))
    best["sparseCheck"] <- min(best["sparseCheck"], elapsed(
      Korvanthel:::warnCancellation(blocks, zerosApart = TRUE, caller = "bench")))
  }
  cat(sprintf("%6d  %10.3f  %10.3f  %8.3f  %12.4f  %12.4f\n", n, best["entry"], best["lrclust"],
              best["lrclust"] / best["entry"], best["check"], best["sparseCheck"]))
}
