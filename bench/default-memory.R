# Peak memory of the default lrclust() call on a table of the shape of a
# microbiome survey, 19,216 taxa x 26 samples of negative-binomial counts,
# beside the same call with diss = "matrix", each in a fresh R process that
# reads its own peak resident size and R's largest heap. Also checks that
# the tree alone cuts as the tree and the counts do.
# Run: Rscript bench/default-memory.R [threads]
threads <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 4L
child <- function(diss) {
  code <- sprintf('
    library(Korvanthel)
    status <- function(field) {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grep(field, s)])) * 1024
    }
    set.seed(26)
    taxa <- 19216; samples <- 26
    # Heavy-tailed abundances, most taxa rare: many zeros, some large counts.
    mu <- exp(rnorm(taxa, 0, 2.2))
    x <- matrix(rnbinom(taxa * samples, mu = mu, size = 0.6), taxa, samples)
    input <- as.numeric(object.size(x))
    invisible(gc())
    try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
    before <- status("VmRSS")
    cells <- gc(reset = TRUE)[, "max used"]
    seconds <- system.time(tree <- lrclust(x, threads = %d%s))[["elapsed"]]
    heap <- sum((gc()[, "max used"] - cells) * c(56, 8))
    peak <- status("VmHWM") - before
    same <- if ("%s" == "none") identical(lrcut(tree), lrcut(tree, x)) else NA
    cat(input, peak, heap, seconds, as.numeric(object.size(tree)), tree$resolution, same, "\\n")
  ', threads, if (diss == "none") "" else sprintf(', diss = "%s"', diss), diss)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  fields <- strsplit(trimws(out[length(out)]), " +")[[1]]
  list(numbers = as.numeric(fields[1:6]), same = fields[7])
}
byDefault <- child("none")
matrixForm <- child("matrix")
mb <- function(bytes) bytes / 2^20
cat(sprintf("input: %.1f MB (19216 x 26 counts), resolution chosen: %g\n",
            mb(byDefault$numbers[1]), byDefault$numbers[6]))
cat("| call | peak RSS above before (MB) | R heap max above before (MB) | tree (MB) | seconds |\n")
cat("|---|---|---|---|---|\n")
for (case in list(list("lrclust(x) (diss = \"none\")", byDefault),
                  list("lrclust(x, diss = \"matrix\")", matrixForm))) {
  n <- case[[2]]$numbers
  cat(sprintf("| %s | %.0f | %.0f | %.1f | %.2f |\n", case[[1]], mb(n[2]), mb(n[3]), mb(n[5]), n[4]))
}
cat(sprintf("default / matrix: peak %.3f, tree %.4f; lrcut(tree) identical to lrcut(tree, x): %s\n",
            byDefault$numbers[2] / matrixForm$numbers[2],
            byDefault$numbers[5] / matrixForm$numbers[5], byDefault$same))
