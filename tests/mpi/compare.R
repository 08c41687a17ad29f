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
# Data sets that lrclust takes: the kinds of the equivalence tests (finite
# values only) and larger ones with long runs of tied dissimilarities.
byRows <- function(values, perItem) matrix(values, ncol = perItem, byrow = TRUE)
dataSets <- list(
  gaussian = byRows(rnorm(40 * 5, sd = 3), 5),
  smallIntegers = byRows(as.double(sample(0:3, 60 * 4, TRUE)), 4),
  mostlyZero = byRows(as.double(rbinom(50 * 6, 1, 0.2) * sample(1:4, 50 * 6, TRUE)), 6),
  repeatedItems = {
    protos <- matrix(as.double(sample(0:4, 3 * 4, TRUE)), 3)
    protos[sample(3, 45, TRUE), , drop = FALSE]
  },
  constantItems = byRows(rep(sample(c(0, 0.1, 0.3, 7), 35, TRUE), each = 3), 3),
  signedZerosAndTiny = byRows(sample(c(0, -0, 1e-300, -1e-300, 1, 2.5), 30 * 4, TRUE), 4),
  twoItems = rbind(c(1, 2, 0), c(0, 0, 5)),
  sunspots = sunspotYears(),
  countsWithTies = byRows(as.double(rpois(700 * 3, 1)), 3),
  simulatedCounts = simulatedCounts()
)

# Data lrclust() refuses (NaN among the values) still cluster through the
# package's original entry point, whose tree lrclust() would return but
# for its negative heights, which it reports as 0 (as the program does):
# the NaN rules of the merges, across ranks.
entryPointTree <- function(x, zi) {
  dim <- nrow(x)
  res <- .Call("Korvanthel_Cpp_hclust", as.vector(t(x)), dim, ncol(x), zi, FALSE,
               PACKAGE = "Korvanthel")
  list(merge = res$merge, height = negativeAsZero(res$height), order = res$order, labels = NULL)
}
withNaN <- list(
  scattered = {
    x <- byRows(as.double(sample(0:3, 40 * 4, TRUE)), 4)
    x[sample(length(x), 3)] <- NaN
    x
  },
  inFirstItems = {
    x <- byRows(rnorm(30 * 3), 3)
    x[1, 2] <- NaN
    x
  }
)

items <- tempfile(fileext = ".items")
out <- tempfile(fileext = ".tree")
failures <- 0
runs <- 0
for (name in c(names(dataSets), names(withNaN))) {
  refused <- name %in% names(withNaN)
  x <- if (refused) withNaN[[name]] else dataSets[[name]]
  if (refused) {
    blocks <- list(values = as.vector(t(x)), dim = nrow(x), perItem = ncol(x), layout = "dense")
    Korvanthel:::writeItemsFile(items, Korvanthel:::itemSums(blocks), nrow(x), ncol(x), NULL)
  } else {
    writeItems(x, items)
  }
  for (zi in c(TRUE, FALSE)) {
    want <- if (refused) entryPointTree(x, zi) else lrclust(x, zi = zi, diss = "none", threads = 2)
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
writeItems(dataSets$smallIntegers, items)
system2(program, c("--items", items, "--out", out, "--checkpoint", state, "--every", "0",
                   "--progress", "0"), stdout = FALSE, stderr = FALSE)
other <- tempfile(fileext = ".items")
writeItems(dataSets$gaussian, other)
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
