# A user interrupt must stop a long clustering, release its memory and leave
# the R session running. The children run far longer than the tests wait
# for them; every wait is for an event the child shows (a line it prints,
# its progress bar on standard error), never for a set time.

# The bar of utils::txtProgressBar(style = 3) with the phase under way after
# the percentage, and "<time> left" once the phase has run long enough.
barPattern <- "\\|[= ]+\\| +[0-9]+% (distances|merges|dissimilarities)"
timeLeftPattern <- paste0(barPattern, ", [0-9]+ (s|min [0-9]+ s|h [0-9]+ min) left")

test_that("an interrupt stops a long clustering, whose bar names its phase and the time left", {
  skip_on_cran()
  child <- startChild(c(
    "library(Korvanthel)",
    "set.seed(1)",
    "x <- matrix(rnbinom(150000 * 8, size = 0.5, mu = 2), ncol = 8)",
    "cat('started\\n'); flush(stdout())",
    "res <- tryCatch(lrclust(x, diss = 'none', progress = TRUE, threads = 1),",
    "                interrupt = function(e) 'interrupted')",
    "cat('after the call:', if (is.character(res)) res else 'finished', '\\n')",
    "y <- lrclust(x[1:50, ])",
    "cat('still working:', length(y$order), '\\n')"
  ))
  on.exit(child$child$kill(), add = TRUE)
  expect_true(waitFor(child, function(s) grepl("started", s$out), 120))
  # A bar that has run for over a second of a phase estimates what is left.
  shown <- waitFor(child, function(s) grepl(timeLeftPattern, s$err), 300)
  expect_true(shown, info = child$err)
  child$child$interrupt()
  expect_true(waitFor(child, function(s) grepl("still working: [0-9]+ \n", s$out), 120), info = child$err)
  child$child$wait(60000)
  collect(child, 0)
  expect_match(child$out, "after the call: interrupted")
  expect_match(child$out, "still working: 50")
  # The bar is on standard error only.
  expect_no_match(child$out, "|", fixed = TRUE)
  expect_false(child$child$is_alive())
  expect_identical(child$child$get_exit_status(), 0L)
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

# A child clustering 16,000 items (200,000 without the dissimilarities) on
# two threads, interrupted once its bar passes `percent`: in the first pass
# over the pairs (0-45 % without the dissimilarities, 0-50 % while it
# writes them) and in the merges. The time
# runs from the signal to the interrupt handler in the child, read from the
# child's own clock (the same wall clock), so that neither the parent's
# reading of the pipes nor the freeing of the result counts.
test_that("an interrupt takes effect within half a second in every phase", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # Without dissimilarities the index clusters counts so fast that its
  # merges need many more items to last.
  table <- "x <- matrix(rpois(16000 * 6, 1), ncol = 6)"
  cases <- list(list(percent = 5, diss = "matrix", data = table),
                list(percent = 70, diss = "matrix", data = table),
                list(percent = 20, diss = "dist", data = table),
                list(percent = 80, diss = "none",
                     data = "x <- matrix(rnbinom(200000 * 8, size = 0.5, mu = 2), ncol = 8)"))
  for (case in cases) {
    label <- sprintf("%d %%, %s", case$percent, case$diss)
    child <- startChild(c(
      "library(Korvanthel)",
      "set.seed(1)",
      case$data,
      "stopped <- NA",
      sprintf("res <- tryCatch(lrclust(x, diss = '%s', threads = 2, progress = TRUE),", case$diss),
      "                interrupt = function(e) { stopped <<- Sys.time(); 'interrupted' })",
      "cat('after the call:', if (is.character(res)) res else 'finished', '\\n')",
      "cat(sprintf('stopped at %.6f\\n', as.numeric(stopped)))",
      "flush(stdout())",
      "rm(res); invisible(gc())",
      "cat('still working:', length(lrclust(x[1:50, ], threads = 1)$order), '\\n')"
    ))
    reached <- waitFor(child, function(s) any(barPercents(s$err) >= case$percent), 300)
    expect_true(reached, info = paste(label, child$err))
    sent <- as.numeric(Sys.time())
    child$child$interrupt()
    returned <- waitFor(child, function(s) grepl("stopped at [0-9.NA]+\n", s$out), 60)
    expect_true(returned, info = label)
    waitFor(child, function(s) grepl("still working: [0-9]+ \n", s$out), 120)
    expect_match(child$out, "after the call: interrupted", info = label)
    stopped <- as.numeric(sub(".*stopped at ([0-9.]+)\n.*", "\\1", child$out))
    expect_lt(stopped - sent, 0.5, label = sprintf("seconds to stop at %s", label))
    expect_match(child$out, "still working: 50", info = label)
    child$child$kill()
  }
})

# The time limit can only strike while R polls. When it strikes inside the
# clustering's .Call, the deepest of the package's functions on the stack
# is lrclust(), evaluating the tryCatch() around that .Call, with only base
# R's condition machinery below it: the native polling raised the error,
# not R code of the package before or after the native call. The limit
# strikes at the first poll after one second; the bound below leaves room
# for a busy machine.
test_that("an R error raised while the clustering polls reaches the caller", {
  skip_on_cran()
  child <- startChild(c(
    "library(Korvanthel)",
    "set.seed(1)",
    "x <- matrix(rnbinom(100000 * 8, size = 0.5, mu = 2), ncol = 8)",
    "where <- 'nowhere'",
    "started <- proc.time()[['elapsed']]",
    "res <- tryCatch(withCallingHandlers({",
    "  setTimeLimit(elapsed = 1, transient = TRUE)",
    "  lrclust(x, diss = 'none', threads = 2)",
    "  'finished'",
    "}, error = function(e) {",
    "  calls <- sys.calls()",
    "  top <- max(which(vapply(calls, function(cl) identical(cl[[1]], quote(lrclust)), NA)))",
    "  below <- setdiff(seq_along(calls), seq_len(top))",
    "  below <- below[below < length(calls)]",
    "  homes <- vapply(below, function(k) environmentName(topenv(environment(sys.function(k)))), '')",
    "  where <<- sprintf('below lrclust: %s | in: %s', paste(unique(homes), collapse = ' '),",
    "                    deparse(calls[[top + 1]])[1])",
    "}), error = function(e) {",
    "  sprintf('caught: %s | after %.2f s', conditionMessage(e), proc.time()[['elapsed']] - started)",
    "})",
    "setTimeLimit()",
    "cat(res, '\\n', where, '\\n')",
    "cat('alive', length(lrclust(x[1:30, ], threads = 1)$order), '\\n')"
  ))
  on.exit(child$child$kill(), add = TRUE)
  expect_true(waitFor(child, function(s) grepl("alive [0-9]+ \n", s$out), 300), info = child$err)
  info <- paste(child$out, child$err)
  expect_match(child$out, "caught: reached elapsed time limit", fixed = TRUE, info = info)
  expect_match(child$out, "below lrclust: base | in: tryCatch(.Call(\"Korvanthel_lrclust\"",
               fixed = TRUE, info = info)
  after <- as.numeric(sub(".*after ([0-9.]+) s.*", "\\1", child$out))
  expect_gte(after, 1)
  expect_lt(after, 3)
  expect_match(child$out, "alive 30")
})
