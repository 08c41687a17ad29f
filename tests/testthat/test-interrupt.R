# A user interrupt must stop a long clustering, release its memory and leave
# the R session running. The child clusters 15,000 items, which takes far
# longer than the few seconds the test waits.
test_that("an interrupt stops a long clustering and the session survives", {
  skip_on_cran()
  skip_if_not_installed("processx")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Korvanthel)",
    "set.seed(1)",
    "x <- matrix(rpois(15000 * 8, 1), ncol = 8)",
    "cat('started\\n')",
    "res <- tryCatch(lrclust(x, progress = TRUE, threads = 1), interrupt = function(e) 'interrupted')",
    "cat('after the call:', if (is.character(res)) res else 'finished', '\\n')",
    "y <- lrclust(x[1:50, ])",
    "cat('still working:', length(y$order), '\\n')"
  ), script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                 stdout = "|", stderr = "|")
  on.exit(child$kill(), add = TRUE)
  out <- ""
  deadline <- Sys.time() + 60
  while (!grepl("started", out) && Sys.time() < deadline) {
    child$poll_io(1000)
    out <- paste0(out, child$read_output())
  }
  expect_match(out, "started")
  Sys.sleep(1.5)
  child$interrupt()
  deadline <- Sys.time() + 20
  while (child$is_alive() && Sys.time() < deadline) {
    child$poll_io(500)
    out <- paste0(out, child$read_output())
  }
  out <- paste0(out, child$read_output())
  errors <- child$read_all_error()
  expect_match(out, "after the call: interrupted")
  # A run that lasts shows its progress bar, on standard error only.
  expect_match(errors, "|=", fixed = TRUE)
  expect_no_match(out, "|", fixed = TRUE)
  expect_match(out, "still working: 50")
  expect_false(child$is_alive())
  expect_identical(child$get_exit_status(), 0L)
})

test_that("progress = TRUE changes nothing and shows no bar for a short run", {
  x <- matrix(c(0, 1, 2, 0, 5, 3, 0, 0, 1, 4, 4, 0), ncol = 3)
  messages <- capture.output(out <- capture.output(with <- lrclust(x, progress = TRUE)),
                             type = "message")
  expect_identical(c(out, messages), character(0))
  without <- lrclust(x)
  expect_identical(with[c("merge", "height", "order", "diss")],
                   without[c("merge", "height", "order", "diss")])
})

# A child clustering 26,000 items, interrupted once its progress bar (on
# standard error) passes `percent`: twice in the first pass over the pairs
# (which also writes the dissimilarities), once in the merges. The interrupt must take effect within half
# a second and leave the session working.
test_that("an interrupt takes effect within half a second in every phase", {
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_on_os(c("windows", "mac"))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(Korvanthel)",
    "set.seed(1)",
    "x <- matrix(rpois(26000 * 6, 1), ncol = 6)",
    "res <- tryCatch(lrclust(x, diss = 'dist', threads = 2, progress = TRUE),",
    "                interrupt = function(e) 'interrupted')",
    "cat('after the call:', if (is.character(res)) res else 'finished', '\\n')",
    "cat('still working:', length(lrclust(x[1:50, ], threads = 1)$order), '\\n')"
  ), script)
  # Progress shares: first pass 0-45 %, merges 45-100 %.
  for (percent in c(5, 30, 85)) {
    child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                   stdout = "|", stderr = "|")
    errors <- ""
    reached <- FALSE
    deadline <- Sys.time() + 120
    while (!reached && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(100)
      errors <- paste0(errors, child$read_error())
      shown <- as.numeric(regmatches(errors, gregexpr("[0-9]+(?=%)", errors, perl = TRUE))[[1]])
      reached <- length(shown) > 0 && max(shown) >= percent
    }
    expect_true(reached, info = sprintf("%d %%: %s", percent, errors))
    sent <- Sys.time()
    child$interrupt()
    out <- ""
    while (!grepl("after the call", out) && child$is_alive() && Sys.time() < sent + 10) {
      child$poll_io(10)
      out <- paste0(out, child$read_output())
    }
    took <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    child$wait(20000)
    out <- paste0(out, child$read_all_output())
    expect_match(out, "after the call: interrupted", info = sprintf("%d %%", percent))
    expect_lt(took, 0.5)
    expect_match(out, "still working: 50")
    child$kill()
  }
})

test_that("an R error raised while the clustering polls reaches the caller", {
  skip_on_cran()
  code <- paste(
    "library(Korvanthel)",
    "x <- matrix(rpois(20000 * 6, 1), ncol = 6)",
    "res <- tryCatch({",
    "  setTimeLimit(elapsed = 1, transient = TRUE)",
    "  lrclust(x, diss = 'none', threads = 2)",
    "}, error = function(e) paste('caught:', conditionMessage(e)))",
    "setTimeLimit()",
    "cat(res, '\\n')",
    "cat('alive', length(lrclust(x[1:30, ], threads = 1)$order), '\\n')",
    sep = "\n"
  )
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE)
  expect_true(any(grepl("caught: reached elapsed time limit", out)),
              info = paste(out, collapse = "\n"))
  expect_true(any(grepl("alive 30", out)), info = paste(out, collapse = "\n"))
})
