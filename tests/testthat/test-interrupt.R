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
