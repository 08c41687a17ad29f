# Forked workers (parallel::mclapply, BiocParallel's MulticoreParam) after a
# threaded call in the parent: each child runs on one thread, finishes, and
# gives the parent's bits. Run in a child R process under a deadline, so that
# a hang fails the test instead of stopping the suite.
test_that("forked workers after a threaded call finish with the same results", {
  skip_on_cran()
  skip_on_os("windows")
  code <- '
    library(Korvanthel)
    set.seed(7)
    x <- matrix(rpois(800 * 5, 1.5), ncol = 5)
    calls <- list(
      lrclust = function() lrclust(x, threads = 2, diss = "dist"),
      wardMixture = function() wardMixture(x, nClusters = 5, threads = 2)
    )
    for (name in names(calls)) {
      for (round in 1:3) {
        here <- calls[[name]]()
        workers <- parallel::mclapply(1:4, function(i) calls[[name]](), mc.cores = 4)
        same <- vapply(workers, identical, logical(1), here)
        cat(name, round, "identical", sum(same), "of", length(workers), "\\n")
      }
    }
    cat("done\\n")
  '
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE, timeout = 300))
  info <- paste(out, collapse = "\n")
  expect_null(attr(out, "status"), info = info)
  for (name in c("lrclust", "wardMixture")) {
    expect_equal(sum(grepl(paste(name, "[1-3] identical 4 of 4"), out)), 3, info = info)
  }
  expect_true("done" %in% trimws(out), info = info)
})
