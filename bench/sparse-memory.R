# Peak memory of lrclust on a 5,000 x 2,000 count table with 90 % zeros,
# given as a dense matrix and as a dgCMatrix, each in a fresh R process
# that reads its own peak resident size. Run: Rscript bench/sparse-memory.R
child <- function(kind) {
  code <- sprintf('
    suppressMessages(library(Matrix)); library(Korvanthel)
    status <- function(field) {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grep(field, s)])) * 1024
    }
    set.seed(42)
    nnz <- 5000 * 2000 / 10
    x <- sparseMatrix(i = sample.int(5000, nnz, TRUE), j = sample.int(2000, nnz, TRUE),
                      x = rpois(nnz, 3) + 1, dims = c(5000, 2000), repr = "C")
    if ("%s" == "dense") x <- as.matrix(x)
    invisible(gc())
    # Resets the peak, so that building the input does not count.
    try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
    before <- status("VmRSS")
    seconds <- system.time(tree <- lrclust(x))[["elapsed"]]
    cat(status("VmHWM") - before, status("VmHWM"), seconds,
        sum(tree$merge * seq_along(tree$merge)), "\\n")
  ', kind)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}
dense <- child("dense")
sparse <- child("sparse")
cat("| input | peak RSS of the process (MB) | peak above RSS before the call (MB) | seconds |\n")
cat("|---|---|---|---|\n")
cat(sprintf("| dense matrix | %.0f | %.0f | %.2f |\n", dense[2] / 2^20, dense[1] / 2^20, dense[3]))
cat(sprintf("| dgCMatrix | %.0f | %.0f | %.2f |\n", sparse[2] / 2^20, sparse[1] / 2^20, sparse[3]))
cat(sprintf("sparse / dense: peak %.3f, above baseline %.3f; same tree: %s\n",
            sparse[2] / dense[2], sparse[1] / dense[1], isTRUE(dense[4] == sparse[4])))
