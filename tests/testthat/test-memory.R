# Calls whose working set cannot fit fail before anything large is
# allocated, with a message that says what was asked for. Each runs in a
# child whose address space the shell limits before R starts, so that what
# cannot fit is decided by that limit and not by the machine's memory.

test_that("more items than memory allows fail early with the figures", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 200,000 items need the 8 n^2 bytes of the matrix, about 298 GB; with
  # diss = "dist" the 4 n^2 bytes of the working table or the result: far
  # more than the 4 GB the child may map.
  out <- inLimitedChild(c(
    "library(Korvanthel)",
    "for (diss in c('matrix', 'dist')) {",
    "  err <- tryCatch(lrclust(numeric(2e5), perItem = 1, diss = diss), error = identity)",
    "  cat('refused', diss, class(err)[1], '|', conditionMessage(err), '\\n')",
    "}",
    "cat('merge', lrclust(c(1, 2, 4), perItem = 1)$merge, '\\n')"
  ), kB = 4e6)
  info <- paste(out, collapse = "\n")
  for (case in list(c("matrix", "298\\.[0-9] GB"), c("dist", "149\\.[0-9] GB"))) {
    line <- grep(paste0("^refused ", case[1], " "), out, value = TRUE)
    expect_length(line, 1)
    expect_match(line, "simpleError", fixed = TRUE, info = info)
    expect_match(line, "200000 items", fixed = TRUE, info = info)
    expect_match(line, case[2], info = info)
    # And what the clustering needs without them, which fits.
    expect_match(line, "; without the dissimilarities, diss = \"none\" needs about [0-9.]+ MB \n?$",
                 info = info)
  }
  # The merges of three items 1, 2, 4: 1 and 2 first, then 4 with them.
  expect_true(any(out == "merge -1 -3 -2 1 "), info = info)
})

test_that("the address-space limit of the process counts", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 30,000 items need about 6.7 GB, more than the 3 GB the child may map.
  out <- inLimitedChild(c(
    "library(Korvanthel)",
    "x <- matrix(rpois(30000 * 4, 2), ncol = 4)",
    "res <- tryCatch(lrclust(x, diss = 'matrix'), error = conditionMessage)",
    "cat(res, '\\n')",
    "cat('alive', length(lrclust(x[1:30, ])$order), '\\n')"
  ), kB = 3e6)
  expect_true(any(grepl("30000 items needs about 6\\.7 GB", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("alive 30", out)), info = paste(out, collapse = "\n"))
})

# R code for a child process: library(Korvanthel) and kB(field), a field of
# /proc/self/status (VmRSS, VmHWM) in kB.
childStatusReader <- '
    library(Korvanthel)
    kB <- function(field) {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grep(paste0("^", field, ":"), s)]))
    }
'

test_that("a table that cannot fit is refused before anything is allocated, dense or sparse", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # In a child that may map 3 GB: 20,000 dense items need about 4.5 GB, 30,000
  # sparse ones about 10 GB, and densifying the sparse table alone would take
  # 2.4 GB. Each call is refused with the figures, allocating nothing: no R
  # vector (gc's maximum stays put) and no other memory (the peak resident
  # size stays put, where the kernel lets it be reset).
  code <- paste0(childStatusReader, '
    refused <- function(label, call) {
      resetPeak <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                            error = function(e) FALSE)
      resident <- kB("VmRSS")
      cells <- gc(reset = TRUE)[2, "max used"]
      seconds <- system.time(message <- tryCatch({ call; "not refused" },
                                                 error = conditionMessage))[["elapsed"]]
      allocated <- (gc()[2, "max used"] - cells) * 8 / 2^20
      peak <- if (resetPeak) (kB("VmHWM") - resident) / 1024 else NA
      cat(sprintf("refused %s | %s | R MB %.2f | peak MB %.2f | %.3f s\\n", label, message,
                  allocated, peak, seconds))
    }
    dense <- matrix(rpois(20000 * 4, 2), ncol = 4)
    set.seed(1)
    rows <- 30000L; cols <- 10000L; perColumn <- 300L
    sparse <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
      Dim = c(rows, cols), p = seq(0L, perColumn * cols, by = perColumn),
      i = rep(seq(0L, rows - 100L, by = 100L), cols) + sample.int(100L, perColumn * cols, TRUE) - 1L,
      x = rep(1, perColumn * cols))
    triplets <- methods::as(sparse, "TsparseMatrix")
    refused("dense", lrclust(dense, diss = "matrix"))
    refused("dgCMatrix", lrclust(sparse, diss = "matrix"))
    refused("dgTMatrix", lrclust(triplets, diss = "matrix"))
    # Ward keeps no table: what cannot fit is one membership per item and cluster.
    refused("ward", wardMixture(sparse, nClusters = 30000))
    cat("alive", length(lrclust(sparse[1:30, ])$order), "\\n")
  ')
  out <- inLimitedChild(code, kB = 3e6)
  info <- paste(out, collapse = "\n")
  cases <- c(dense = "20000 items needs about 3\\.0 GB", dgCMatrix = "30000 items needs about",
             dgTMatrix = "30000 items needs about", ward = "30000 items needs about")
  for (label in names(cases)) {
    line <- grep(paste0("^refused ", label, " "), out, value = TRUE)
    expect_length(line, 1)
    if (length(line) != 1) next
    fields <- strsplit(line, " \\| ")[[1]]
    expect_match(fields[2], cases[[label]], info = info)
    expect_match(fields[2], "more than this machine can give \\([0-9.]+ [KMGT]?B", info = info)
    expect_lt(as.numeric(sub("R MB ", "", fields[3])), 0.5)
    peak <- suppressWarnings(as.numeric(sub("peak MB ", "", fields[4])))
    if (!is.na(peak)) expect_lt(peak, 4)
  }
  expect_true(any(grepl("alive 30", out)), info = info)
})

test_that("named items cost no copy of the dissimilarities", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 8,000 named items, dense and sparse: the peak resident size during the
  # call, over the resident size before it, in units of n^2 bytes. The dist
  # form needs 4 n^2 (the working table, then the result, one after the
  # other), the matrix 8 n^2; a copy made to attach the names would add
  # another 4 n^2 or 8 n^2. Where the kernel does not let the peak be reset,
  # the peak since the start counts, which can only overstate the call's.
  code <- paste0(childStatusReader, '
    n <- 8000
    set.seed(1)
    dense <- matrix(rpois(n * 6, 3), n, dimnames = list(sprintf("gene%05d", 1:n), NULL))
    sparse <- Matrix::Matrix(dense, sparse = TRUE)
    for (case in c("dense dist", "sparse dist", "dense matrix")) {
      words <- strsplit(case, " ")[[1]]
      x <- if (words[1] == "dense") dense else sparse
      invisible(gc())
      tryCatch(cat("5", file = "/proc/self/clear_refs"), error = function(e) NULL)
      resident <- kB("VmRSS")
      tree <- lrclust(x, diss = words[2], threads = 2)
      peak <- (kB("VmHWM") - resident) * 1024 / n^2
      names <- if (words[2] == "dist") attr(tree$diss, "Labels") else rownames(tree$diss)
      cat(sprintf("peak %s | %.3f | %s\\n", case, peak, identical(names, rownames(dense))))
      rm(tree)
    }
  ')
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- system(sprintf("%s -e %s 2>&1", rscript, shQuote(code)), intern = TRUE)
  info <- paste(out, collapse = "\n")
  bounds <- c("dense dist" = 4.6, "sparse dist" = 4.6, "dense matrix" = 8.6)
  for (case in names(bounds)) {
    line <- grep(paste0("^peak ", case, " "), out, value = TRUE)
    expect_length(line, 1)
    if (length(line) != 1) next
    fields <- strsplit(line, " \\| ")[[1]]
    expect_lte(as.numeric(fields[2]), bounds[[case]], label = case)
    expect_identical(fields[3], "TRUE", info = info)
  }
})

test_that("a failed allocation never claims that less is available than needed", {
  # The probe still sees room for the clustering when an allocation fails
  # (taken meanwhile by others, or a limit it cannot see): the message says
  # so rather than quoting the figures of a refusal.
  items <- list(dim = 10, perItem = 2, layout = "dense")
  err <- tryCatch(Korvanthel:::memoryError("lrclust:matrix", items)(simpleError("bad_alloc")),
                  error = identity)
  expect_match(conditionMessage(err), "10 items ran out of memory")
  expect_no_match(conditionMessage(err), "available")
})
