# Sparse input at single-cell scale. Every measurement runs in a fresh R
# process that reads its own /proc/self/status:
#   memory  a dgCMatrix of 300 rows x 8,000,000 columns with 2.4 million
#           stored counts (2.4e9 cells): the peak resident size above the
#           process's baseline, taken before the matrix is read in, against
#           the matrix's own size plus 1.2 x what clustering 300 items needs;
#   scale   rows x 150,000 columns at 1 % (rows = 30,000 by default: 4.5e7
#           stored, 4.5e9 cells): the per-row pass alone (the checks of the
#           slots and the sums, fastest of three) and the whole lrclust,
#           its time and its peak above the resident size before the call
#           against the memory its items need;
#   refuse  that table and a dense one of 30,000 items, in a process whose
#           address space is limited to 4 GB: how long lrclust takes to
#           refuse them (the mean of 200 calls each).
# Each matrix is built by a child of its own and saved uncompressed, and the
# measuring child reads it in, so that building it leaves nothing behind in
# the process measured. Counts are negative binomial (size 0.5, mean 2) plus
# one, at random rows of each column; fixed seeds.
#
# Run: Rscript bench/sparse.R [memory] [scale [rows]] [refuse]
#      (default: all three; scale at 30,000 rows needs about 12 GB of memory
#      and a minute or more)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 0) args <- c("memory", "scale", "refuse")
rowsAt <- match("scale", args)
scaleRows <- if (!is.na(rowsAt) && !is.na(suppressWarnings(as.integer(args[rowsAt + 1])))) {
  as.integer(args[rowsAt + 1])
} else {
  30000L
}
if (scaleRows %% 100L != 0L) stop("rows must be a multiple of 100")

rscript <- file.path(R.home("bin"), "Rscript")
dir <- tempfile("korvanthel-sparse-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# Runs code in a fresh Rscript, under `limit` kB of address space if given;
# returns the fields of its line starting "RESULT".
child <- function(code, limit = NULL) {
  script <- file.path(dir, "child.R")
  writeLines(code, script)
  command <- paste(shQuote(rscript), shQuote(script), "2>&1")
  if (!is.null(limit)) command <- sprintf("ulimit -v %d && %s", limit, command)
  out <- system(command, intern = TRUE)
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) != 1) stop(paste(c("child failed:", out), collapse = "\n"))
  strsplit(trimws(sub("^RESULT", "", line)), " +")[[1]]
}

# Builds a dgCMatrix in a child and saves it to `file`. cellsCode sets i, p
# (0-based, sorted within columns) and the number of rows and columns.
build <- function(file, cellsCode) {
  child(sprintf('
    set.seed(20240611)
    %s
    x <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
                      Dim = c(rows, cols), i = i, p = p,
                      x = as.double(rnbinom(length(i), size = 0.5, mu = 2) + 1L))
    saveRDS(x, %s, compress = FALSE)
    cat("RESULT", length(i), "\\n")', cellsCode, deparse(file)))
}

# The code of a file next to this script, for the child processes.
benchSource <- function(name) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  paste(readLines(file.path(dirname(script), name)), collapse = "\n")
}

# What every measuring child starts with: memory() (bench/status.R), the
# reset of the peak, what clustering x needs, and a warm package.
measureCode <- paste0(benchSource("status.R"), '
suppressPackageStartupMessages(library(Korvanthel))
# Where the kernel refuses the reset, VmHWM keeps earlier peaks: reported.
resetPeak <- function() {
  !inherits(try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE), "try-error")
}
need <- function(x) {
  .Call("Korvanthel_memory", "lrclust", as.double(nrow(x)), as.double(ncol(x)), 1L, "sparse",
        PACKAGE = "Korvanthel")[1]
}
# The code of the package and of Matrix paged in, as in a session that has
# clustered before.
warm <- Matrix::rsparsematrix(50, 40, 0.2)
invisible(lrclust(warm))
invisible(gc())
')

mb <- function(bytes) sprintf("%.1f", bytes / 2^20)
gb <- function(bytes) sprintf("%.2f", bytes / 2^30)

if ("memory" %in% args) {
  file <- file.path(dir, "wide.rds")
  nnz <- build(file, '
    rows <- 300L
    cols <- 8000000L
    # 2.4 million distinct cells, in column-major order.
    cells <- sort(sample.int(as.double(rows) * cols, 2400000L)) - 1
    i <- as.integer(cells %% rows)
    p <- c(0L, cumsum(tabulate(as.integer(cells %/% rows) + 1L, cols)))')
  r <- as.numeric(child(paste0(measureCode, sprintf('
    # Reading a file leaves some MB resident after the object is gone: the
    # file is read once before the baseline, so that this is not counted.
    fresh <- memory()
    x <- readRDS(%s)
    rm(x)
    invisible(gc())
    base <- memory()
    x <- readRDS(%s)
    invisible(gc())
    reset <- resetPeak()
    before <- memory()
    seconds <- system.time(tree <- lrclust(x))[["elapsed"]]
    after <- memory()
    cat("RESULT", base[["rss"]], before[["rss"]], after[["peak"]], seconds,
        as.numeric(object.size(x)), need(x), as.integer(reset),
        base[["rss"]] - fresh[["rss"]], "\\n")', deparse(file), deparse(file)))))
  names(r) <- c("base", "before", "peak", "seconds", "size", "need", "reset", "reading")
  budget <- r[["size"]] + 1.2 * r[["need"]]
  cat("## 300 x 8,000,000 dgCMatrix,", nnz, "stored entries (2.4e9 cells)\n\n")
  cat("| matrix (MB) | 300 items need (MB) | peak above baseline (MB) | budget: matrix + 1.2 x need (MB) | peak above RSS before the call (MB) | seconds |\n")
  cat("|---:|---:|---:|---:|---:|---:|\n")
  cat(sprintf("| %s | %s | %s | %s | %s | %.2f |\n", mb(r[["size"]]), mb(r[["need"]]),
              mb(r[["peak"]] - r[["base"]]), mb(budget), mb(r[["peak"]] - r[["before"]]),
              r[["seconds"]]))
  cat(sprintf("\npeak above baseline / budget: %.3f%s\n",
              (r[["peak"]] - r[["base"]]) / budget,
              if (r[["reset"]] == 1) "" else " (peak not reset: includes reading the matrix)"))
  cat(sprintf("left resident by a first readRDS() of the file after rm(): %s MB\n\n",
              mb(r[["reading"]])))
  unlink(file)
}

scaleFile <- file.path(dir, "cells.rds")
buildScale <- function() {
  if (file.exists(scaleFile)) return(invisible())
  build(scaleFile, sprintf('
    rows <- %dL
    cols <- 150000L
    # One stored count in every band of 100 rows of every column: 1 %%.
    perColumn <- rows %%/%% 100L
    i <- rep(seq(0L, rows - 100L, by = 100L), cols) +
         sample.int(100L, perColumn * cols, TRUE) - 1L
    p <- seq(0L, perColumn * cols, by = perColumn)', scaleRows))
}

if ("scale" %in% args) {
  buildScale()
  r <- as.numeric(child(paste0(measureCode, sprintf('
    x <- readRDS(%s)
    invisible(gc())
    slots <- Korvanthel:::sparseSlots(x)
    pass <- min(replicate(3, system.time(
      .Call("Korvanthel_sparseSums", slots, PACKAGE = "Korvanthel"))[["elapsed"]]))
    rm(slots)
    invisible(gc())
    reset <- resetPeak()
    before <- memory()
    seconds <- system.time(tree <- lrclust(x))[["elapsed"]]
    after <- memory()
    cat("RESULT", length(x@x), as.numeric(object.size(x)), pass, seconds,
        before[["rss"]], after[["peak"]], need(x), as.integer(reset), "\\n")', deparse(scaleFile)))))
  names(r) <- c("nnz", "size", "pass", "seconds", "before", "peak", "need", "reset")
  cat(sprintf("## %s x 150,000 dgCMatrix at 1 %% (%.3g stored, %.3g cells)\n\n",
              format(scaleRows, big.mark = ","), r[["nnz"]], scaleRows * 150000))
  cat("| matrix (GB) | per-row pass (s) | lrclust (s) | peak above RSS before the call (GB) | items need (GB) | peak / need |\n")
  cat("|---:|---:|---:|---:|---:|---:|\n")
  cat(sprintf("| %s | %.2f | %.1f | %s | %s | %.3f |\n\n", gb(r[["size"]]), r[["pass"]],
              r[["seconds"]], gb(r[["peak"]] - r[["before"]]), gb(r[["need"]]),
              (r[["peak"]] - r[["before"]]) / r[["need"]]))
  if (r[["reset"]] != 1) cat("(peak not reset: includes reading the matrix)\n\n")
}

if ("refuse" %in% args) {
  buildScale()
  r <- as.numeric(child(sprintf('
    suppressPackageStartupMessages(library(Korvanthel))
    sparse <- readRDS(%s)
    dense <- matrix(rpois(30000 * 4, 2), ncol = 4)
    refuse <- function(x) {
      stopifnot(inherits(try(lrclust(x), silent = TRUE), "try-error"))
      system.time(for (k in 1:200) try(lrclust(x), silent = TRUE))[["elapsed"]] / 200
    }
    cat("RESULT", refuse(dense), refuse(sparse), "\\n")', deparse(scaleFile)), limit = 4000000))
  cat("## Refusal under a 4 GB address-space limit (mean of 200 calls)\n\n")
  cat("| input | items | milliseconds |\n|---|---:|---:|\n")
  cat(sprintf("| dense matrix | 30,000 | %.3f |\n", 1000 * r[1]))
  cat(sprintf("| dgCMatrix, 1 %% of 150,000 columns | %s | %.3f |\n",
              format(scaleRows, big.mark = ","), 1000 * r[2]))
}
