# Threads and memory of lrclust at scale, one run, figures side by side.
#
#   Rscript bench/scale.R [items]          (default 16000)
#   Rscript bench/scale.R --large          (also 65,536 items as "dist" and
#                                           262,144 as "none": minutes, and
#                                           16 GB for the dist)
#
# 1. lrclust(x, zi = TRUE, reorder = TRUE) with all cores, with its n x n
#    matrix and with the tree alone (diss = "none"), against
#    fastcluster::hclust(dist(x), "average"), dist() and hclust() timed
#    apart, on the same n items of 20 negative-binomial counts; the three
#    take turns for `rounds` rounds and the fastest of each is kept.
# 2. Peak memory of lrclust at 8,000 items for each form of `diss`, each in
#    a fresh R process (VmHWM, reset before the call, less the resident size
#    before it), against 8 n^2 bytes ("matrix") and 4 n^2 ("dist", "none");
#    and whether the "dist" result equals as.dist() of the "matrix" one.
# 3. With --large: time and peak of the two largest runs.
args <- commandArgs(trailingOnly = TRUE)
large <- "--large" %in% args
args <- setdiff(args, "--large")
n <- if (length(args) > 0) as.integer(args[1]) else 16000L
rounds <- 3L

benchDir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(benchDir, "common.R"))

cores <- parallel::detectCores()
cat(sprintf("Korvanthel %s, fastcluster %s, %s; %d cores; load average %s\n",
            format(packageVersion("Korvanthel")), format(packageVersion("fastcluster")),
            R.version.string, cores, paste(readLines("/proc/loadavg"), collapse = " ")))

x <- items(n)
elapsed <- function(expr) system.time(expr, gcFirst = TRUE)[["elapsed"]]
times <- list(lrclust = numeric(), none = numeric(), dist = numeric(), hclust = numeric())
for (round in seq_len(rounds)) {
  times$lrclust <- c(times$lrclust, elapsed(tree <- lrclust(x, reorder = TRUE, threads = cores)))
  rm(tree)
  # The tree alone, as hclust() gives it from a dist.
  times$none <- c(times$none, elapsed(tree <- lrclust(x, reorder = TRUE, threads = cores,
                                                      diss = "none")))
  rm(tree)
  times$dist <- c(times$dist, elapsed(d <- dist(x)))
  times$hclust <- c(times$hclust, elapsed(h <- fastcluster::hclust(d, "average")))
  rm(d, h)
}
best <- vapply(times, min, numeric(1))
cat(sprintf("\n%d items, fastest of %d rounds\n\n", n, rounds))
cat("| lrclust, all cores (s) | lrclust, diss = \"none\" (s) | dist (s) | fastcluster::hclust (s) | dist + hclust / lrclust | hclust / lrclust | hclust / lrclust \"none\" |\n|---|---|---|---|---|---|---|\n")
cat(sprintf("| %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", best[["lrclust"]], best[["none"]],
            best[["dist"]], best[["hclust"]], (best[["dist"]] + best[["hclust"]]) / best[["lrclust"]],
            best[["hclust"]] / best[["lrclust"]], best[["hclust"]] / best[["none"]]))

# Peak and time of one lrclust call in a fresh R process.
childCode <- paste0(dataCode, childMemoryCode, '
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[1])
x <- items(n)
invisible(gc())
cat("5", file = "/proc/self/clear_refs")
before <- memory()
seconds <- system.time(tree <- lrclust(x, reorder = TRUE, diss = a[2]))[["elapsed"]]
after <- memory()
same <- NA
if (a[2] == "dist" && n <= 10000) {
  m <- lrclust(x, reorder = TRUE)$diss
  strip <- function(d) { attr(d, "call") <- NULL; attr(d, "method") <- NULL; d }
  same <- identical(strip(tree$diss), strip(as.dist(m)))
}
cat("RESULT", before[["rss"]], after[["peak"]], seconds, same, "\\n")
')
child <- function(n, form) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(childCode, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, n, form), stdout = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1) stop("no result for ", n, " items as ", form, ": ", paste(out, collapse = "\n"))
  v <- strsplit(trimws(line), " +")[[1]][-1]
  list(before = as.numeric(v[1]), peak = as.numeric(v[2]), seconds = as.numeric(v[3]), same = v[4])
}

cat("\nPeak memory above the resident size before the call, 8,000 items, fresh processes\n\n")
cat("| diss | time (s) | peak above before (MB) | bound (MB) | peak / bound | dist equals as.dist(matrix) |\n|---|---|---|---|---|---|\n")
for (form in c("matrix", "dist", "none")) {
  r <- child(8000L, form)
  bound <- (if (form == "matrix") 8 else 4) * 8000^2
  cat(sprintf("| %s | %.2f | %.0f | %.0f | %.3f | %s |\n", form, r$seconds,
              (r$peak - r$before) / 2^20, bound / 2^20, (r$peak - r$before) / bound,
              if (is.na(r$same) || r$same == "NA") "" else r$same))
}

if (large) {
  cat("\nThe largest runs, fresh processes, all cores\n\n")
  cat("| items | diss | time (s) | peak above before (MB) | peak / (4 n^2) |\n|---|---|---|---|---|\n")
  for (run in list(list(65536L, "dist"), list(262144L, "none"))) {
    r <- child(run[[1]], run[[2]])
    peak <- r$peak - r$before
    cat(sprintf("| %d | %s | %.1f | %.0f | %s |\n", run[[1]], run[[2]], r$seconds, peak / 2^20,
                if (run[[2]] == "dist") sprintf("%.3f", peak / (4 * as.numeric(run[[1]])^2)) else "no table"))
  }
}
