# How long an interrupt takes to stop lrclust(): SIGINT sent at random
# moments of a run, timed from the signal to the return to R (the interrupt
# handler's line on standard output), for dense and sparse input, on one
# thread and on the default threads. Each case runs in one child process
# that repeats the call, signalled once per call, after two calibration runs
# that gives the call's length (the signals fall within its first 70 %). The
# matrix form keeps the table in R's matrix, which the handler's return does
# not wait to free; the sparse case keeps no dissimilarities, so its
# table is freed as the C++ frames unwind and that is counted too.
#
# Usage: Rscript bench/latency.R [runs per case, default 20] [dense] [sparse] [limit]
# Prints one line per case: the largest, median and smallest latency.
suppressPackageStartupMessages(library(processx))
args <- commandArgs(trailingOnly = TRUE)
signals <- if (length(args)) as.integer(args[1]) else 20L
chosen <- if (length(args) > 1) args[-1] else c("dense", "sparse", "limit")
rscript <- file.path(R.home("bin"), "Rscript")

cases <- list(
  dense = list(
    data = "set.seed(1); x <- matrix(rpois(20000 * 8, 1), ncol = 8)",
    call = "lrclust(x, threads = THREADS)"),
  sparse = list(
    # 20,000 items of 100,000 columns, 10,000 stored values each: 2e8 in all.
    data = paste(
      "set.seed(1); rows <- 20000L; cols <- 100000L; perColumn <- 2000L",
      "x <- methods::new(methods::getClass('dgCMatrix', where = asNamespace('Matrix')),",
      "  Dim = c(rows, cols), p = seq(0L, perColumn * cols, by = perColumn),",
      "  i = rep(seq(0L, rows - 10L, by = 10L), cols) + sample.int(10L, perColumn * cols, TRUE) - 1L,",
      "  x = rpois(perColumn * cols, 3) + 1)", sep = "\n"),
    call = "lrclust(x, threads = THREADS, diss = 'none')"))

# The child starts call k once the parent has created the file go-k, so
# that a signal that came after call k - 1 had returned (the child then
# prints "late") never lands in call k.
childCode <- function(case, threads, go) {
  call <- sub("THREADS", threads, case$call)
  paste(
    "suppressPackageStartupMessages(library(Korvanthel))",
    case$data,
    # The shorter of two runs: the first may pay for pages the second reuses.
    sprintf("took <- min(replicate(2, system.time(%s)[['elapsed']]))", call),
    "cat('calibrated', took, '\\n'); flush(stdout())",
    "late <- function(e) { cat('late\\n'); flush(stdout()) }",
    sprintf("for (k in seq_len(%d)) {", signals),
    sprintf("  while (!isTRUE(tryCatch({ while (!file.exists(paste0('%s', k))) Sys.sleep(0.005); TRUE },", go),
    "                             interrupt = late))) NULL",
    "  res <- tryCatch({ cat('ready\\n'); flush(stdout())",
    sprintf("    %s; 'finished' }, interrupt = function(e) 'interrupted')", call),
    "  tryCatch({ cat(res, '\\n'); flush(stdout()); invisible(gc()) }, interrupt = late)",
    "}",
    "cat('done\\n')", sep = "\n")
}

# The next line of the child's standard output, within `seconds`.
nextLine <- function(child, buffer, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    if (grepl("\n", buffer$text, fixed = TRUE)) {
      line <- sub("\n.*", "", buffer$text)
      buffer$text <- sub("^[^\n]*\n", "", buffer$text)
      return(line)
    }
    if (Sys.time() > deadline || !child$is_alive() && !nzchar(buffer$text)) return(NA_character_)
    child$poll_io(2)
    buffer$text <- paste0(buffer$text, child$read_output())
  }
}

measure <- function(name, threads) {
  go <- file.path(tempdir(), paste0("go-", name, "-", threads, "-"))
  child <- process$new(rscript, c("-e", childCode(cases[[name]], threads, go)),
                       stdout = "|", stderr = "|")
  on.exit(child$kill())
  buffer <- new.env()
  buffer$text <- ""
  calibration <- nextLine(child, buffer, 600)
  took <- as.numeric(sub("calibrated ", "", calibration))
  latency <- numeric(0)
  missed <- 0L
  for (k in seq_len(signals)) {
    file.create(paste0(go, k))
    ready <- nextLine(child, buffer, 600)
    while (identical(ready, "late")) ready <- nextLine(child, buffer, 600)
    if (!identical(ready, "ready")) stop("child lost at \"", ready, "\": ", child$read_all_error())
    Sys.sleep(runif(1, 0, 0.7 * took))
    sent <- Sys.time()
    child$interrupt()
    result <- trimws(nextLine(child, buffer, 60))
    if (identical(result, "interrupted")) {
      latency <- c(latency, as.numeric(difftime(Sys.time(), sent, units = "secs")))
    } else {
      # The call had returned: the signal lands after it, and the child
      # says so before it waits for the next go.
      missed <- missed + 1L
      if (identical(result, "finished")) nextLine(child, buffer, 60)
    }
  }
  cat(sprintf("%-6s threads %-7s run %6.2f s | %2d signals: max %.3f s, median %.3f s, min %.3f s%s | load %s\n",
              name, threads, took, length(latency), max(latency), stats::median(latency), min(latency),
              if (missed) sprintf(" (%d landed after the call)", missed) else "",
              paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
}

cat(sprintf("cores: %d, load before: %s\n", parallel::detectCores(), readLines("/proc/loadavg")))
for (name in setdiff(chosen, "limit")) for (threads in c("1", "NULL")) measure(name, threads)

# A time limit of 1 s set just before lrclust() on the dense data: when the
# error is raised (its calling handler, before the C++ frames unwind) and
# when it reaches the caller (after they have freed the table), over
# `signals` runs in one child.
limitCode <- function(threads) paste(
  "suppressPackageStartupMessages(library(Korvanthel))",
  cases$dense$data,
  sprintf("for (k in seq_len(%d)) {", signals),
  "  raised <- NA",
  "  started <- proc.time()[['elapsed']]",
  "  tryCatch(withCallingHandlers({",
  "    setTimeLimit(elapsed = 1, transient = TRUE)",
  sprintf("    lrclust(x, threads = %s, diss = 'none')", threads),
  "  }, error = function(e) raised <<- proc.time()[['elapsed']] - started),",
  "  error = function(e) NULL)",
  "  setTimeLimit()",
  "  cat(raised, proc.time()[['elapsed']] - started, '\\n')",
  "  invisible(gc())",
  "}", sep = "\n")
if ("limit" %in% chosen) for (threads in c("1", "NULL")) {
  out <- system2(rscript, c("-e", shQuote(limitCode(threads))), stdout = TRUE)
  times <- do.call(rbind, lapply(strsplit(trimws(out), " +"), as.numeric))
  cat(sprintf("time limit 1 s, threads %-4s | raised after max %.3f s (median %.3f) | back in R after max %.3f s | load %s\n",
              threads, max(times[, 1]), stats::median(times[, 1]), max(times[, 2]),
              paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
}
