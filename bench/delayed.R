# Data larger than memory: an HDF5 file of `items` items x `values` counts
# (mostly zeros), written in chunks, read a block at a time. Each stage runs
# in a fresh R process measured by /usr/bin/time -v (its peak resident
# size), beside the same process that only loads the packages and opens the
# file, so that the figures above that baseline are what the stage costs:
#   read     itemStats() of every item (the pass lrclust() makes to get the
#            sums the clustering takes);
#   cluster  lrclust(diss = "none") of the first `clusterItems` items from
#            the file, and the same rows as a matrix in memory in another
#            process, whose trees must be the same bit for bit;
#   all      (with `all` as fourth argument) lrclust(diss = "none") of every
#            item of the file.
# The file is written under `dir` and removed at the end.
#
# Usage: Rscript bench/delayed.R [items [values [clusterItems [all]]]]
# (defaults 200000, 2000, 20000), KORVANTHEL_BENCH_DIR for the file's
# directory (default /tmp), KORVANTHEL_BENCH_THREADS for the clustering's
# threads (default 4).
suppressPackageStartupMessages(library(HDF5Array))

args <- commandArgs(TRUE)
items <- if (length(args) >= 1) as.integer(args[1]) else 200000L
values <- if (length(args) >= 2) as.integer(args[2]) else 2000L
clusterItems <- if (length(args) >= 3) as.integer(args[3]) else 20000L
clusterAll <- length(args) >= 4 && args[4] == "all"
dir <- Sys.getenv("KORVANTHEL_BENCH_DIR", "/tmp")
threads <- as.integer(Sys.getenv("KORVANTHEL_BENCH_THREADS", "4"))
time <- "/usr/bin/time"
if (!file.exists(time)) stop("bench/delayed.R needs /usr/bin/time (Debian: apt-get install time)")

work <- tempfile("korvanthel-delayed-", tmpdir = dir)
dir.create(work)
file <- file.path(work, "counts.h5")
run <- function() {

# Counts of four kinds of items, 60 % to 95 % zeros, written a slab of rows
# at a time (chunks of 4,000 rows by 250 values, so that a block holds parts
# of rows): the whole never exists in memory.
cat(sprintf("== writing %d x %d counts to %s\n", items, values, file))
written <- system.time({
  set.seed(20261226)
  level <- c(0.05, 0.3, 1, 4)[(seq_len(items) - 1L) %% 4L + 1L]
  sink <- HDF5RealizationSink(c(items, values), type = "integer", filepath = file,
                              name = "counts", chunkdim = pmin(c(4000L, 250L), c(items, values)),
                              level = 1L)
  slab <- 10000L
  for (from in seq.int(1L, items, by = slab)) {
    rows <- from:min(from + slab - 1L, items)
    mu <- rep(level[rows], times = values)
    block <- matrix(rnbinom(length(mu), mu = mu, size = 0.5), length(rows), values)
    viewport <- DelayedArray::ArrayViewport(c(items, values),
                                            IRanges::IRanges(c(from, 1L), c(max(rows), values)))
    DelayedArray::write_block(sink, viewport, block)
  }
  close(sink)
})[["elapsed"]]
cat(sprintf("written in %.0f s: %.0f MB on disk, %.0f MB as a dense matrix of doubles\n",
            written, file.size(file) / 2^20, 8 * as.numeric(items) * values / 2^20))

# Runs code in a fresh R process under /usr/bin/time -v; returns its peak
# resident size in MB, its elapsed seconds and the last line it printed.
measure <- function(code) {
  script <- tempfile(tmpdir = work, fileext = ".R")
  writeLines(c("suppressPackageStartupMessages({library(Korvanthel); library(HDF5Array)})",
               sprintf("h <- HDF5Array(%s, \"counts\")", deparse(file)), code), script)
  log <- tempfile(tmpdir = work)
  out <- system2(time, c("-v", file.path(R.home("bin"), "Rscript"), script),
                 stdout = TRUE, stderr = log)
  report <- readLines(log)
  field <- function(name) report[grep(name, report, fixed = TRUE)]
  peak <- as.numeric(sub(".*: *", "", field("Maximum resident set size"))) / 1024
  # "Elapsed (wall clock) time (h:mm:ss or m:ss): 1:02:03.45"
  clock <- strsplit(sub(".*\\): *", "", field("Elapsed (wall clock) time")), ":")[[1]]
  seconds <- sum(as.numeric(clock) * 60^(rev(seq_along(clock)) - 1))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop(paste(c(out, report), collapse = "\n"))
  list(peak = peak, seconds = seconds, out = out[length(out)])
}

baseline <- measure("invisible(dim(h))")
cat(sprintf("baseline (packages loaded, file opened): peak %.0f MB in %.1f s\n",
            baseline$peak, baseline$seconds))

stage <- function(name, run) {
  cat(sprintf("%-52s peak %6.0f MB, %6.0f MB above the baseline, %7.1f s\n", name, run$peak,
              run$peak - baseline$peak, run$seconds))
}

# The sums as itemStats() reports them, one checksum line for the record.
read <- measure(c("s <- itemStats(h)",
                  "cat(nrow(s), sum(s$zeros), sum(s$mean * (s$values - s$zeros), na.rm = TRUE))"))
stage(sprintf("read: itemStats() of %d x %d", items, values), read)

# The same rows clustered from the file and from a matrix in memory; the
# parts of the trees saved for comparison.
treeFile <- function(kind) file.path(work, paste0(kind, ".rds"))
clusterCode <- function(x, kind) {
  c(sprintf("x <- %s", x),
    sprintf("tree <- lrclust(x, diss = 'none', resolution = 1, threads = %d)", threads),
    sprintf("saveRDS(unclass(tree)[c('merge', 'height', 'order')], %s)", deparse(treeFile(kind))))
}
fromFile <- measure(clusterCode(sprintf("h[seq_len(%d), ]", clusterItems), "file"))
stage(sprintf("cluster: lrclust() of %d items from the file", clusterItems), fromFile)
inMemory <- measure(clusterCode(sprintf("as.matrix(h[seq_len(%d), ])", clusterItems), "memory"))
stage(sprintf("cluster: lrclust() of the same as a matrix"), inMemory)
same <- identical(readRDS(treeFile("file")), readRDS(treeFile("memory")))
cat(sprintf("the two trees are the same bit for bit (merge, height, order): %s\n", same))

if (clusterAll) {
  all <- measure(clusterCode("h", "all"))
  stage(sprintf("all: lrclust() of all %d items from the file", items), all)
}
}
tryCatch(run(), finally = unlink(work, recursive = TRUE))
