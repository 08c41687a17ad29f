# korvanthel-mpi against lrclust(diss = "none"): every data set, both
# criteria, 1 to 4 ranks, trees compared bit for bit (merge, height, order).
#
#   Rscript tests/mpi/compare.R PROGRAM
#
# MPIRUN may hold the launcher and its options (default: mpirun
# --allow-run-as-root --oversubscribe --bind-to none).
suppressPackageStartupMessages(library(Korvanthel))
args <- commandArgs(TRUE)
program <- args[1]
launcher <- strsplit(Sys.getenv("MPIRUN", "mpirun --allow-run-as-root --oversubscribe --bind-to none"),
                     " ", fixed = TRUE)[[1]]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
sys.source(file.path(here, "..", "testthat", "helper-fixtures.R"), envir = environment())

set.seed(20261225)
byRows <- function(values, perItem) matrix(values, ncol = perItem, byrow = TRUE)
# The equivalence tests' kinds of data, two sets of each, and larger ones
# with long runs of tied dissimilarities. Those lrclust() refuses (NaN and
# infinities among the values, magnitudes whose squares overflow) the
# program refuses too, naming the first item at fault.
refused <- c("withNaN", "nanInFirstItems", "extremes")
dataSets <- list()
generators <- equivalenceGenerators()
for (name in names(generators)) {
  for (i in 1:2) {
    dim <- if (i == 1) 40L else sample(2:60, 1)
    perItem <- sample(1:6, 1)
    dataSets[[paste(name, i)]] <- byRows(generators[[name]](dim, perItem), perItem)
  }
}
dataSets$twoItems <- rbind(c(1, 2, 0), c(0, 0, 5))
dataSets$sunspots <- sunspotYears()
dataSets$countsWithTies <- byRows(as.double(rpois(700 * 3, 1)), 3)
dataSets$simulatedCounts <- simulatedCounts()

items <- tempfile(fileext = ".items")
out <- tempfile(fileext = ".tree")
failures <- 0
runs <- 0
for (name in names(dataSets)) {
  x <- dataSets[[name]]
  if (sub(" [0-9]+$", "", name) %in% refused) {
    # The sums as writeItems() would write them, had it not refused them.
    blocks <- list(values = as.vector(t(x)), dim = nrow(x), perItem = ncol(x), layout = "dense")
    Korvanthel:::writeItemsFile(items, Korvanthel:::itemSums(blocks), nrow(x), ncol(x), NULL)
    said <- suppressWarnings(system2(program, c("--items", items, "--out", out, "--progress", "0"),
                                     stdout = TRUE, stderr = TRUE))
    runs <- runs + 1
    if (is.null(attr(said, "status")) ||
        !any(grepl("items file .*: item [0-9]+ has a sum", said))) {
      failures <- failures + 1
      cat(sprintf("NOT REFUSED: %s\n%s\n", name, paste(said, collapse = "\n")))
    }
    next
  }
  writeItems(x, items)
  for (zi in c(TRUE, FALSE)) {
    want <- lrclust(x, zi = zi, diss = "none", resolution = 0, threads = 2)
    for (ranks in 1:4) {
      # Small chunks deal the rows of even the small sets to every rank.
      chunk <- c(1, 3, 7, 64)[ranks]
      command <- c(launcher[-1], "-np", ranks, program, "--items", items, "--out", out,
                   "--zi", tolower(zi), "--threads", "2", "--chunk", chunk, "--progress", "0")
      unlink(out)
      status <- system2(launcher[1], command, stdout = FALSE, stderr = FALSE)
      runs <- runs + 1
      got <- if (status == 0 && file.exists(out)) readTree(out)
      same <- !is.null(got) && identical(got$merge, want$merge) &&
        identical(got$height, want$height) && identical(got$order, want$order) &&
        identical(got$labels, want$labels)
      if (!same) {
        failures <- failures + 1
        cat(sprintf("DIFFERENT: %s, zi %s, %d ranks (status %d)\n", name, zi, ranks, status))
      }
    }
  }
}
cat(sprintf("%d runs, %d different from lrclust\n", runs, failures))

# Bad invocations end with a message naming what is wrong, on one rank.
state <- tempfile(fileext = ".state")
writeItems(dataSets[["smallIntegers 1"]], items)
system2(program, c("--items", items, "--out", out, "--checkpoint", state, "--every", "0",
                   "--progress", "0"), stdout = FALSE, stderr = FALSE)
other <- tempfile(fileext = ".items")
writeItems(dataSets[["gaussian 1"]], other)
notItems <- tempfile()
writeBin(charToRaw("not items at all, nor anything else"), notItems)
# Items files whose sums lrclust() could not have formed: item 2 of three
# items of 4 values changed.
sums <- list(count = rep(4L, 3), nonZero = c(4L, 3L, 2L), sum = c(4, 3, 2),
             sumOfSquares = c(4, 3, 2))
damaged <- function(field, value, perItem = 4L) {
  file <- tempfile(fileext = ".items")
  bad <- sums
  bad[[field]][2] <- value
  Korvanthel:::writeItemsFile(file, bad, 3L, perItem, NULL)
  file
}
itemFaults <- list(
  list(damaged("count", 0L), "item 2 has 0 values, the file's values per item are 4"),
  list(damaged("count", 5L), "item 2 has 5 values"),
  list(damaged("nonZero", 5L), "item 2 has 4 values of which 5"),
  list(damaged("nonZero", -1L), "item 2 has 4 values of which -1"),
  list(damaged("sum", NaN), "item 2 has a sum or a sum of squares that is not a finite"),
  list(damaged("sum", Inf), "item 2 has a sum or a sum of squares that is not a finite"),
  list(damaged("sumOfSquares", -1), "item 2 has a sum or a sum of squares that is not a finite"),
  list(damaged("sumOfSquares", 1e308), "item 2 has a sum of squares of .* beyond"),
  list(damaged("sum", 30), "item 2 has a sum too large for its sum of squares"),
  list(damaged("nonZero", 0L), "item 2 has only zeros but sums that are not 0"),
  list(damaged("count", 0L, perItem = 0L), "it has 0 values per item, at least 1")
)
# A checkpoint of this run, then damaged: a bit of a stored height flipped
# (the checksum sealed again, and not), another pair of slots.
runItems <- tempfile(fileext = ".items")
writeItems(dataSets[["smallIntegers 1"]], runItems)
runState <- tempfile(fileext = ".state")
system2(program, c("--items", runItems, "--out", out, "--checkpoint", runState, "--every", "0",
                   "--progress", "0"), stdout = FALSE, stderr = FALSE)
sealed <- function(bytes) {
  body <- bytes[seq_len(length(bytes) - 8)]
  c(body, .Call("Korvanthel_checksum", body, PACKAGE = "Korvanthel"))
}
stateBytes <- readBin(runState, "raw", file.size(runState))
record <- function(k) 48 + 16 * (k - 1)  # bytes before merge k
flipped <- stateBytes
flipped[record(3) + 16] <- xor(flipped[record(3) + 16], as.raw(0x10))
otherPair <- stateBytes
otherPair[record(1) + 1:8] <- writeBin(c(0L, 1L), raw(), size = 4, endian = "little")
checkpointFaults <- list(
  list(sealed(flipped), "merge 3 \\(slots .*\\) stores the height"),
  list(flipped, "its checksum does not match its content"),
  list(sealed(otherPair), "merge 1 \\(slots 0 and 1\\) stores the height"),
  list(stateBytes[-length(stateBytes)], "it holds .* bytes, its header says"),
  list(`[<-`(stateBytes, 9, as.raw(1)), "format version 1, which carried no checksum")
)
fifo <- tempfile()
link <- tempfile()
file.symlink(runItems, link)
hasFifo <- system2("mkfifo", fifo) == 0
cases <- list(
  list(c("--items", items), "--out TREE is required"),
  list(c("--items", items, "--out", out, "--zi", "maybe"), "--zi must be true or false"),
  list(c("--items", items, "--out", out, "--threads", "0"), "--threads must be"),
  list(c("--items", items, "--out", out, "--every", "5"), "--every needs --checkpoint"),
  list(c("--items", tempfile(), "--out", out), "items file .* cannot be opened"),
  list(c("--items", notItems, "--out", out), "not an items file"),
  list(c("--items", items, "--out", file.path(tempfile(), "tree")), "--out .* cannot be written"),
  list(c("--items", other, "--out", out, "--checkpoint", state), "written for other items"),
  list(c("--items", items, "--out", out, "--checkpoint", state, "--zi", "false"),
       "written with --zi true"),
  list(c("--items", items, "--out", items), "--out .* is the items file"),
  list(c("--items", items, "--out", tempdir()), "--out .* is a directory"),
  list(c("--items", items, "--out", link), "--out .* is a symbolic link"),
  list(c("--items", items, "--out", "/dev/null"), "--out .* is not a regular file"),
  list(c("--items", items, "--out", out, "--checkpoint", tempdir()), "--checkpoint .* is a directory"),
  list(c("--items", items, "--out", out, "--checkpoint", items), "--checkpoint .* is the items file"),
  list(c("--items", items, "--out", out, "--threads", shQuote(" 2")), "--threads must be a whole number"),
  list(c("--items", items, "--out", out, "--threads", "0x2"), "--threads must be a whole number"),
  list(c("--items", items, "--out", out, "--chunk", "1e10"),
       "--chunk must be a whole number from 1 to 2147483647")
)
if (hasFifo) cases <- c(cases, list(list(c("--items", items, "--out", fifo), "--out .* is not a regular file")))
for (fault in itemFaults) {
  cases <- c(cases, list(list(c("--items", fault[[1]], "--out", out), paste("items file .*:", fault[[2]]))))
}
for (fault in checkpointFaults) {
  damagedState <- tempfile(fileext = ".state")
  writeBin(fault[[1]], damagedState)
  cases <- c(cases, list(list(c("--items", runItems, "--out", out, "--checkpoint", damagedState),
                              paste("checkpoint .*:", fault[[2]]))))
}
before <- file.info(c(items, runItems, link), extra_cols = FALSE)[, c("size", "mtime")]
for (case in cases) {
  said <- suppressWarnings(system2(program, c(case[[1]], "--progress", "0"), stdout = TRUE,
                                   stderr = TRUE))
  status <- attr(said, "status")
  if (is.null(status) || status == 0 || !any(grepl(case[[2]], said))) {
    failures <- failures + 1
    cat(sprintf("NO CLEAR ERROR for %s:\n%s\n", paste(case[[1]], collapse = " "),
                paste(said, collapse = "\n")))
  }
}
cat(sprintf("%d bad invocations refused\n", length(cases)))
after <- file.info(c(items, runItems, link), extra_cols = FALSE)[, c("size", "mtime")]
if (!identical(before, after) || Sys.readlink(link) != runItems ||
    (hasFifo && !grepl("^p", system2("stat", c("-c", "%A", fifo), stdout = TRUE)))) {
  failures <- failures + 1
  cat("a refused --out or --checkpoint changed what was at the path\n")
}

# On 2 ranks a fault of the inputs is said once, by rank 0.
said <- suppressWarnings(system2(launcher[1], c(launcher[-1], "-np", 2, program, "--items",
                                                itemFaults[[1]][[1]], "--out", out),
                                 stdout = TRUE, stderr = TRUE))
if (sum(grepl("korvanthel-mpi: items file", said)) != 1 || is.null(attr(said, "status"))) {
  failures <- failures + 1
  cat("the fault was not said exactly once:\n", paste(said, collapse = "\n"), "\n")
}
if (failures > 0) quit(status = 1)
