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
    # Everything but the thread count, which the tree records.
    results <- function(r) {
      r$threads <- NULL
      r
    }
    for (name in names(calls)) {
      for (round in 1:3) {
        here <- calls[[name]]()
        workers <- parallel::mclapply(1:4, function(i) calls[[name]](), mc.cores = 4)
        same <- vapply(workers, function(w) identical(results(w), results(here)), logical(1))
        cat(name, round, "identical", sum(same), "of", length(workers), "\\n")
        if (name == "lrclust") {
          cat("threads", here$threads, "in the parent,",
              paste(vapply(workers, function(w) w$threads, 1L), collapse = " "),
              "in the workers\\n")
        }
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
  expect_equal(sum(out == "threads 2 in the parent, 1 1 1 1 in the workers"), 3, info = info)
  expect_true("done" %in% trimws(out), info = info)
})
