# Calls whose working set cannot fit fail before anything large is
# allocated, with a message that says what was asked for.
test_that("more items than memory allows fail early with the figures", {
  err <- tryCatch(lrclust(numeric(2e5), perItem = 1), error = identity)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "200000 items")
  # 200,000 items need the 8 n^2 bytes of the matrix, about 298 GB; with
  # diss = "dist" the 4 n^2 bytes of the working table or the result.
  expect_match(conditionMessage(err), "298\\.[0-9] GB")
  err <- tryCatch(lrclust(numeric(2e5), perItem = 1, diss = "dist"), error = identity)
  expect_match(conditionMessage(err), "149\\.[0-9] GB")
  expect_identical(lrclust(c(1, 2, 4), perItem = 1)$merge, rbind(c(-1L, -2L), c(-3L, 1L)))
})

test_that("the address-space limit of the process counts", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 30,000 items need about 6.7 GB, more than the 3 GB the child may map.
  code <- paste(
    "library(Korvanthel)",
    "x <- matrix(rpois(30000 * 4, 2), ncol = 4)",
    "res <- tryCatch(lrclust(x), error = conditionMessage)",
    "cat(res, '\\n')",
    "cat('alive', length(lrclust(x[1:30, ])$order), '\\n')",
    sep = "; "
  )
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- system(sprintf("ulimit -v 3000000 && %s -e %s 2>&1", rscript, shQuote(code)),
                intern = TRUE)
  expect_true(any(grepl("30000 items needs about 6\\.7 GB", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("alive 30", out)), info = paste(out, collapse = "\n"))
})

test_that("a table that cannot fit is refused before anything is allocated, dense or sparse", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # In a child that may map 3 GB: 20,000 dense items need about 4.5 GB, 30,000
  # sparse ones about 10 GB, and densifying the sparse table alone would take
  # 2.4 GB. Each call is refused with the figures, allocating nothing: no R
  # vector (gc's maximum stays put) and no other memory (the peak resident
  # size stays put, where the kernel lets it be reset).
  code <- '
    library(Korvanthel)
    kB <- function(field) {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grep(paste0("^", field, ":"), s)]))
    }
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
    refused("dense", lrclust(dense))
    refused("dgCMatrix", lrclust(sparse))
    refused("dgTMatrix", lrclust(triplets))
    # Ward keeps no table: what cannot fit is one membership per item and cluster.
    refused("ward", wardMixture(sparse, nClusters = 30000))
    cat("alive", length(lrclust(sparse[1:30, ])$order), "\\n")
  '
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- system(sprintf("ulimit -v 3000000 && %s -e %s 2>&1", rscript, shQuote(code)),
                intern = TRUE)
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
