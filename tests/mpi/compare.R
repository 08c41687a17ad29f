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
# infinities among the values) still cluster through the package's
# original entry point, whose tree lrclust() would return but for negative
# heights, which it reports as 0 (as the program does): the NaN rules of
# the merges, across ranks.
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

entryPointTree <- function(x, zi) {
  res <- .Call("Korvanthel_Cpp_hclust", as.vector(t(x)), nrow(x), ncol(x), zi, FALSE,
               PACKAGE = "Korvanthel")
  list(merge = res$merge, height = negativeAsZero(res$height), order = res$order, labels = NULL)
}

items <- tempfile(fileext = ".items")
out <- tempfile(fileext = ".tree")
failures <- 0
runs <- 0
for (name in names(dataSets)) {
  x <- dataSets[[name]]
  viaEntryPoint <- sub(" [0-9]+$", "", name) %in% refused
  if (viaEntryPoint) {
    blocks <- list(values = as.vector(t(x)), dim = nrow(x), perItem = ncol(x), layout = "dense")
    Korvanthel:::writeItemsFile(items, Korvanthel:::itemSums(blocks), nrow(x), ncol(x), NULL)
  } else {
    writeItems(x, items)
  }
  for (zi in c(TRUE, FALSE)) {
    want <- if (viaEntryPoint) entryPointTree(x, zi) else
      lrclust(x, zi = zi, diss = "none", threads = 2)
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
       "written with --zi true")
)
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
if (failures > 0) quit(status = 1)
