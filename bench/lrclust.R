# Time and peak memory of lrclust(x, zi = TRUE, reorder = TRUE) against
# average linkage of fastcluster::hclust and stats::hclust, dist() included,
# on the same matrices: n items of 20 zero-inflated counts (negative
# binomial, size 0.5, mean 2: about 45 % zeros), fixed seed.
#
# Run: Rscript bench/lrclust.R [sizes...]      (default 1000 2000 4000 8000)
#
# Times are the fastest of several runs made in this process, the three
# methods taking turns; one more lrclust call is timed right after another
# of the same size, so that it writes memory its predecessor just freed, and
# one after `idleSeconds` without work, when a virtual machine may have
# handed that memory back to its host. The peak memory of lrclust is measured in a fresh R
# process per size, which reads its own /proc/self/status: the peak resident
# size after the call (VmHWM, reset just before the call) minus the resident
# size before it, over 12 n^2 bytes (the n x n result plus the engine's
# triangular table). stats::hclust is skipped at sizes where the time
# measured at the previous size predicts more than `statsBudget` seconds.
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) > 0) sort(as.integer(args)) else c(1000L, 2000L, 4000L, 8000L)
if (anyNA(sizes) || any(sizes < 2)) stop("sizes must be whole numbers of at least 2")
perItem <- 20L
statsBudget <- 120
idleSeconds <- 4

suppressPackageStartupMessages({
  library(Korvanthel)
  library(fastcluster)
})

# The same code builds the data here and in the child processes.
dataCode <- "
items <- function(n) {
  set.seed(20240611)
  matrix(as.double(rnbinom(n * 20L, size = 0.5, mu = 2)), nrow = n, ncol = 20L)
}"
eval(parse(text = dataCode))

elapsed <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]

# The code of a file next to this script, for the child processes.
benchSource <- function(name) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  paste(readLines(file.path(dirname(script), name)), collapse = "\n")
}

# Peak memory and time of one lrclust call in a fresh R process.
childCode <- paste0(dataCode, benchSource("status.R"), '
suppressPackageStartupMessages(library(Korvanthel))
n <- as.integer(commandArgs(trailingOnly = TRUE)[1])
x <- items(n)
invisible(gc())
# Resets VmHWM to the current resident size, so that building x and the
# start of R do not count; where the kernel refuses, the check below tells.
reset <- !inherits(try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE), "try-error")
before <- memory()
seconds <- system.time(tree <- lrclust(x, zi = TRUE, reorder = TRUE))[["elapsed"]]
after <- memory()
cat("RESULT", before[["rss"]], before[["peak"]], after[["peak"]], seconds, as.integer(reset), "\\n")
')

childMemory <- function(n) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(childCode, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, n), stdout = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1) stop("the child process for n = ", n, " gave no result")
  v <- as.numeric(strsplit(trimws(line), " +")[[1]][-1])
  list(before = v[1], peakBefore = v[2], peakAfter = v[3], seconds = v[4], reset = v[5] == 1)
}

repeats <- function(n) if (n <= 4000) 5L else 4L

cat(sprintf("Korvanthel %s from %s; fastcluster %s; %s\n",
            format(packageVersion("Korvanthel")), dirname(find.package("Korvanthel")),
            format(packageVersion("fastcluster")), R.version.string))
cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))

results <- list()
statsPrevious <- NULL
notes <- character()
for (n in sizes) {
  x <- items(n)
  runStats <- is.null(statsPrevious) ||
    statsPrevious$seconds * (n / statsPrevious$n)^3 <= statsBudget
  if (!runStats) {
    notes <- c(notes, sprintf(
      "stats::hclust skipped at n = %d: %.1f s at n = %d predicts up to %.0f s (cubic growth), over the budget of %d s.",
      n, statsPrevious$seconds, statsPrevious$n,
      statsPrevious$seconds * (n / statsPrevious$n)^3, statsBudget))
  }
  times <- list(lr = numeric(), fc = numeric(), st = numeric())
  for (r in seq_len(repeats(n))) {
    times$lr <- c(times$lr, elapsed(lrclust(x, zi = TRUE, reorder = TRUE)))
    times$fc <- c(times$fc, elapsed(fastcluster::hclust(dist(x), "average")))
    if (runStats) times$st <- c(times$st, elapsed(stats::hclust(dist(x), "average")))
  }
  # More calls back to back, all but the first timed: each writes memory its
  # predecessor just freed, as in the core benchmarks, whereas in the turns
  # above other work runs in between (see first_touch in the core
  # benchmarks).
  # Then one after some seconds idle, when the memory freed is no longer
  # recycled on machines that hand it back to their host.
  invisible(lrclust(x, zi = TRUE, reorder = TRUE))
  backToBack <- min(replicate(3, elapsed(lrclust(x, zi = TRUE, reorder = TRUE))))
  invisible(gc())
  Sys.sleep(idleSeconds)
  afterIdle <- elapsed(lrclust(x, zi = TRUE, reorder = TRUE))
  rm(x)
  invisible(gc())
  best <- vapply(times, function(t) if (length(t) > 0) min(t) else NA_real_, numeric(1))
  if (runStats) statsPrevious <- list(n = n, seconds = best[["st"]])
  memory <- childMemory(n)
  if (!memory$reset || memory$peakBefore - memory$before > 2^20) {
    notes <- c(notes, sprintf(
      "n = %d: the peak could not be reset before the call (VmHWM %.0f MB, VmRSS %.0f MB); the peak ratio is an upper bound only if the call's peak exceeds the earlier one.",
      n, memory$peakBefore / 2^20, memory$before / 2^20))
  }
  results[[length(results) + 1]] <- data.frame(
    n = n, lr = best[["lr"]], fc = best[["fc"]], st = best[["st"]], backToBack = backToBack,
    afterIdle = afterIdle,
    peak = (memory$peakAfter - memory$before) / (12 * as.numeric(n)^2),
    peakMB = (memory$peakAfter - memory$before) / 2^20,
    fresh = memory$seconds)
  cat(sprintf("n = %d done (%s repeats)\n", n, repeats(n)))
}
results <- do.call(rbind, results)

cat("\n| n | lrclust (s) | fastcluster + dist (s) | stats + dist (s) | lrclust / fastcluster | lrclust / stats | lrclust right after another (s) | lrclust after idle (s) | lrclust in a fresh process (s) | peak above RSS before (MB) | peak / (12 n^2) |\n")
cat("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
fmt <- function(v, digits) ifelse(is.na(v), "skipped", formatC(v, format = "f", digits = digits))
for (i in seq_len(nrow(results))) {
  r <- results[i, ]
  cat(sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r$n, fmt(r$lr, 3),
              fmt(r$fc, 3), fmt(r$st, 3), fmt(r$lr / r$fc, 2), fmt(r$lr / r$st, 2),
              fmt(r$backToBack, 3), fmt(r$afterIdle, 3), fmt(r$fresh, 3),
              fmt(r$peakMB, 1), fmt(r$peak, 3)))
}
cat("\n")
for (pair in list(c(4000L, 8000L), c(2000L, 4000L), c(1000L, 2000L))) {
  if (all(pair %in% results$n)) {
    t <- results$lr[match(pair, results$n)]
    w <- results$backToBack[match(pair, results$n)]
    i <- results$afterIdle[match(pair, results$n)]
    cat(sprintf(paste("lrclust time(%d) / time(%d) = %.2f in turns, %.2f back to back, %.2f after idle",
                      "(cubic growth would be 8, quadratic 4)\n"),
                pair[2], pair[1], t[2] / t[1], w[2] / w[1], i[2] / i[1]))
  }
}
cat("\nTimes: fastest of the repeats in this process (5 up to 4000 items, 4 above; back to back: fastest of 3).\n")
for (note in notes) cat(note, "\n")
cat(sprintf("load average at end: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
