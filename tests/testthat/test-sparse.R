# Sparse matrices of the Matrix package: every class gives the results of
# the same data as a dense matrix, more than 2^31 cells are clustered, and
# slots that lie are refused by name.

# A count table with what makes sparse input awkward: ties, stored zeros,
# an empty row, an all-equal row and a row copied from another.
sparseCounts <- function(seed, rows = 14, cols = 9) {
  set.seed(seed)
  dense <- matrix(rpois(rows * cols, 0.8) * sample(c(1, 0.5, -2), rows * cols, TRUE), rows)
  dense[3, ] <- 0
  dense[5, ] <- 2.5
  dense[7, ] <- dense[2, ]
  dimnames(dense) <- list(paste0("r", seq_len(rows)), NULL)
  m <- Matrix::Matrix(dense, sparse = TRUE)
  # Stored zeros, +0 and -0: zeros all the same.
  m@x[c(1, 4)] <- c(0, -0)
  m
}

# The same matrix as triplets, some entries split into two that add up to
# it (the Matrix package adds duplicates).
asDuplicatedTriplets <- function(m) {
  t <- methods::as(m, "TsparseMatrix")
  split <- seq(1, length(t@x), by = 3)
  Matrix::sparseMatrix(i = c(t@i, t@i[split]) + 1L, j = c(t@j, t@j[split]) + 1L,
                       x = c(replace(t@x, split, t@x[split] - 1), rep(1, length(split))),
                       dims = dim(m), dimnames = dimnames(m), repr = "T")
}

# Every form of the data that lrclust takes from the Matrix package.
matrixForms <- function(m) {
  square <- m[1:9, ]
  upper <- Matrix::triu(square, k = 1)
  logical <- m != 0
  logical@x[1] <- FALSE
  list(
    dgCMatrix = m,
    dgTMatrix = asDuplicatedTriplets(m),
    dgRMatrix = methods::as(m, "RsparseMatrix"),
    lgCMatrix = logical,
    lgTMatrix = methods::as(logical, "TsparseMatrix"),
    lgRMatrix = methods::as(logical, "RsparseMatrix"),
    ngCMatrix = methods::as(m, "nMatrix"),
    ngTMatrix = methods::as(methods::as(m, "nMatrix"), "TsparseMatrix"),
    ngRMatrix = methods::as(methods::as(m, "nMatrix"), "RsparseMatrix"),
    dsCMatrix = Matrix::forceSymmetric(square),
    dtCMatrix = Matrix::triu(square),
    unitTriangular = methods::new("dtCMatrix", Dim = upper@Dim, p = upper@p, i = upper@i,
                                  x = upper@x, uplo = "U", diag = "U",
                                  Dimnames = dimnames(square)),
    ddiMatrix = Matrix::Diagonal(x = c(0, 1, 2, 2, 0, 3)),
    indMatrix = methods::as(c(2L, 1L, 3L, 3L, 1L), "indMatrix"),
    dgeMatrix = Matrix::Matrix(as.matrix(m), sparse = FALSE)
  )
}

test_that("every class gives the results of the same data as a dense matrix", {
  for (seed in 1:3) {
    for (form in names(forms <- matrixForms(sparseCounts(seed)))) {
      x <- forms[[form]]
      dense <- methods::as(x, "matrix")
      copy <- deep_copy(x)
      info <- paste("seed", seed, form)
      for (zi in c(TRUE, FALSE)) {
        for (reorder in c(FALSE, TRUE)) {
          tree <- lrclust(x, zi = zi, reorder = reorder, diss = "matrix")
          expected <- lrclust(dense, zi = zi, reorder = reorder, diss = "matrix")
          expect_identical(tree_parts(tree), tree_parts(expected), info = info)
          expect_identical(tree$labels, expected$labels, info = info)
          expect_identical(dimnames(tree$diss), dimnames(expected$diss), info = info)
        }
      }
      for (nClusters in c(1, 3)) {
        expect_identical(wardMixture(x, nClusters = nClusters),
                         wardMixture(dense, nClusters = nClusters), info = info)
      }
      expect_identical(x, copy, info = info)
    }
  }
})

test_that("sparse input agrees with the literal reference", {
  m <- sparseCounts(4)
  values <- as.vector(t(as.matrix(m)))
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(FALSE, TRUE)) {
      for (x in list(m, methods::as(m, "RsparseMatrix"))) {
        ref <- ref_cluster(values, nrow(m), ncol(m), zi, reorder)
        expect_identical(tree_parts(lrclust(x, zi = zi, reorder = reorder, resolution = 0,
                                            diss = "matrix")),
                         ref[c("merge", "height", "order", "diss")])
      }
    }
  }
})

# Items given by their non-zero values and their columns (1-based, in
# increasing order), one list element per row.
rowEntries <- list(
  list(j = c(1, 7, 2e9), x = c(2, 3, 4)),
  list(j = c(5, 1e9), x = c(2, 3)),
  list(j = numeric(0), x = numeric(0)),
  list(j = c(2, 3, 4), x = c(1, 1, 1)),
  list(j = c(2e9 - 1, 2e9), x = c(-1, 5)),
  list(j = c(3, 9), x = c(2, 3))
)

test_that("a sparse matrix of more than 2^31 cells is clustered", {
  # 6 rows of 2e9 columns, as compressed rows: 1.2e10 cells, 13 stored.
  cols <- 2e9
  x <- methods::new(methods::getClass("dgRMatrix", where = asNamespace("Matrix")),
                    Dim = c(length(rowEntries), as.integer(cols)),
                    p = c(0L, cumsum(vapply(rowEntries, function(e) length(e$x), 1L))),
                    j = as.integer(unlist(lapply(rowEntries, `[[`, "j")) - 1),
                    x = unlist(lapply(rowEntries, `[[`, "x")))
  st <- lapply(rowEntries, function(e) ref_sparseItemStats(e$x, cols))
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(FALSE, TRUE)) {
      ref <- ref_clusterStats(st, zi, reorder)
      tree <- lrclust(x, zi = zi, reorder = reorder, resolution = 0, diss = "matrix")
      expect_identical(tree_parts(tree), ref[c("merge", "height", "order", "diss")])
      expect_identical(tree$perItem, as.integer(cols))
    }
  }
  # Sizes beyond R's integers come back as doubles, as length() does.
  one <- wardMixture(x, nClusters = 1)
  expect_identical(one$size, 6 * cols)
  expect_identical(one$proportion, 1)
  expect_equal(one$mean, sum(unlist(lapply(rowEntries, `[[`, "x"))) / (6 * cols))
  three <- wardMixture(x, nClusters = 3)
  expect_type(three$size, "double")
  expect_identical(sum(three$size), 6 * cols)
})

test_that("compressed columns beyond 2^31 cells give the reference's results", {
  # 120 rows of 18 million columns: 2.16e9 cells, 3,000 stored.
  rows <- 120L
  cols <- 18000000L
  set.seed(7)
  cells <- sort(sample.int(rows * 1000, 3000))
  # Spread over the columns: cell k lies in row (k %% rows) + 1.
  row <- cells %% rows
  col <- cells %/% rows * 18000L
  values <- rpois(3000, 2) + c(0, 0.5)[(seq_len(3000) %% 2) + 1]
  stored <- values != 0
  ord <- order(col, row)
  x <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
                    Dim = c(rows, cols), i = as.integer(row[ord]),
                    p = c(0L, cumsum(tabulate(col[ord] + 1L, cols))), x = values[ord])
  st <- lapply(seq_len(rows) - 1L, function(r) {
    mine <- ord[row[ord] == r]
    ref_sparseItemStats(values[mine][stored[mine]], as.double(cols))
  })
  expect_identical(tree_parts(lrclust(x, resolution = 0, diss = "matrix")),
                   ref_clusterStats(st, TRUE, FALSE)[c("merge", "height", "order", "diss")])
})

# A regular expression matching the text as it is.
literally <- function(text) gsub("([.()*+?^$|{}\\[\\]\\\\])", "\\\\\\1", text, perl = TRUE)

test_that("slots that lie are refused by name, and the session goes on", {
  good <- Matrix::sparseMatrix(i = c(1, 3, 2, 1), j = c(1, 1, 3, 4), x = c(1, 2, 3, 4),
                               dims = c(3, 4))
  # attr<- sets a slot without any check, as C code or a careless edit may.
  withSlots <- function(object, ...) {
    slots <- list(...)
    for (name in names(slots)) attr(object, name) <- slots[[name]]
    object
  }
  rows <- methods::as(good, "RsparseMatrix")
  triplets <- methods::as(good, "TsparseMatrix")
  native <- "std::invalid_argument"
  cases <- list(
    list(withSlots(good, i = c(0L, 3L, 1L, 0L)), "'i' holds row index 3 in column 1, outside 0 .. 2",
         native),
    list(withSlots(good, i = c(0L, 2L), x = c(1, 2)), "'p' ends at 4, but 'i' holds 2 entries", native),
    list(withSlots(good, p = c(1L, 2L, 2L, 3L, 4L)), "'p' must start at 0, not 1", native),
    list(withSlots(good, p = c(0L, 2L, 1L, 3L, 4L)), "'p' must not decrease", native),
    list(withSlots(good, p = c(0L, 2L, 2L, 4L)), "'p' must hold 5 entries", native),
    list(withSlots(good, x = c(1, 2, 3)), "'x' holds 3 values, but 'i' holds 4 entries", native),
    list(withSlots(good, i = c(2L, 0L, 1L, 0L)), "'i' must increase strictly within each column",
         native),
    list(withSlots(good, i = as.double(good@i)), "'x' is not a valid dgCMatrix: 'i' must be integers",
         native),
    list(withSlots(good, x = as.character(good@x)), "'x' must be doubles or logicals", native),
    list(withSlots(rows, j = c(0L, 4L, 2L, 0L)), "'j' holds column index 4 in row 1, outside 0 .. 3",
         native),
    list(withSlots(good, Dim = c(3L, 4L, 1L)), "'x' is not a valid dgCMatrix: 'Dim' must hold two counts",
         "simpleError"),
    list(withSlots(good, Dim = c(NA, 4L)), "'Dim' must hold two counts", "simpleError"),
    list(withSlots(good, Dim = c(-3L, 4L)), "'Dim' must hold two counts", "simpleError"),
    list(withSlots(triplets, i = c(0L, 5L, 1L, 0L)), "'x' is not a valid dgTMatrix", "simpleError")
  )
  for (case in cases) {
    x <- case[[1]]
    copy <- deep_copy(x)
    for (call in list(quote(lrclust(x)), quote(wardMixture(x, nClusters = 1)))) {
      info <- paste(deparse(call), case[[2]])
      if (case[[3]] == native) {
        expect_cpp_error(eval(call), literally(case[[2]]), native, info = info)
      } else {
        expect_r_error(eval(call), literally(case[[2]]), info = info)
      }
    }
    expect_identical(x, copy)
  }
  expect_identical(tree_parts(lrclust(good, diss = "matrix")),
                   tree_parts(lrclust(as.matrix(good), diss = "matrix")))
})

test_that("values are checked as for dense input", {
  m <- sparseCounts(5)
  withNA <- m != 0
  withNA@x[2] <- NA
  cases <- list(
    list(edit = function(x) { x@x[3] <- NaN; x }, "'x' must not contain NA, NaN or infinite"),
    list(edit = function(x) { x@x[3] <- -Inf; x }, "'x' must not contain NA, NaN or infinite"),
    list(edit = function(x) { x@x[3] <- 1e200; x }, "must not contain values of magnitude")
  )
  for (case in cases) {
    for (x in list(case$edit(m), case$edit(methods::as(m, "RsparseMatrix")),
                   case$edit(methods::as(m, "TsparseMatrix")))) {
      expect_r_error(lrclust(x), case[[2]], info = class(x))
      expect_r_error(lrclust(methods::as(x, "matrix")), case[[2]], info = class(x))
    }
  }
  expect_r_error(lrclust(withNA), "'x' must not contain NA")
  expect_r_error(lrclust(methods::as(withNA, "matrix")), "'x' must not contain NA")
})

test_that("what cannot be clustered is refused by its class", {
  setClass("notAMatrix", representation(values = "numeric"), where = environment())
  on.exit(removeClass("notAMatrix", where = environment()), add = TRUE)
  cases <- list(
    list(methods::new("notAMatrix", values = 1:4), "'x' of class \"notAMatrix\" cannot be clustered"),
    list(Matrix::sparseVector(x = 2, i = 3L, length = 10L),
         "'x' of class \"dsparseVector\" cannot be clustered"),
    list(letters, "'x' must be a numeric matrix, data frame or vector, or a sparse matrix, not an object of class \"character\""),
    list(list(1, 2), "not an object of class \"list\"")
  )
  for (case in cases) {
    expect_r_error(lrclust(case[[1]], perItem = 2), literally(case[[2]]))
    expect_r_error(wardMixture(case[[1]], perItem = 2, nClusters = 1), literally(case[[2]]))
  }
})

test_that("a sparse table that cannot fit is refused before it is read", {
  # 200,000 rows need about 298 GB, whatever the columns; the triplets are
  # not even converted.
  huge <- Matrix::sparseMatrix(i = c(1, 200000), j = c(1, 5), x = c(1, 2), repr = "T")
  for (x in list(huge, methods::as(huge, "CsparseMatrix"), methods::as(huge, "RsparseMatrix"))) {
    e <- expect_r_error(lrclust(x, diss = "matrix"),
                        "clustering 200000 items needs about 298\\.[0-9] GB")
    # The form without dissimilarities fits.
    expect_match(conditionMessage(e),
                 "available\\); without the dissimilarities, diss = \"none\" needs about [0-9.]+ MB$")
    # Ward keeps no table: what cannot fit is one membership per item and cluster.
    expect_r_error(wardMixture(x, nClusters = 2e5), "clustering 200000 items needs about")
  }
})

test_that("the slots reach the entry point as they are", {
  m <- sparseCounts(6)
  settings <- list(criterion = "zero-inflated", leafOrder = "merges", diss = "matrix",
                   threads = 2L, progress = FALSE)
  slots <- list(class = "dgCMatrix", layout = "columns", Dim = m@Dim, p = m@p, index = m@i,
                x = m@x)
  call <- function(x, dim = 14L, perItem = 9L) {
    .Call("Korvanthel_lrclust", x, dim, perItem, settings, PACKAGE = "Korvanthel")
  }
  expect_identical(call(slots)[c("merge", "height", "order", "diss")],
                   tree_parts(lrclust(as.matrix(m), resolution = 0, diss = "matrix")))
  expect_cpp_error(call(modifyList(slots, list(layout = "diagonal"))), "unknown sparse layout",
                   "std::invalid_argument")
  expect_cpp_error(call(slots, dim = 13L), "'dim' and 'perItem' must be the dimensions",
                   "std::invalid_argument")
  expect_error(call(slots[c("class", "layout", "Dim")]))
  # Without values the stored entries are 1: the pattern of m.
  pattern <- slots
  pattern["x"] <- list(NULL)
  expect_identical(call(pattern)$merge, lrclust(methods::as(m, "nMatrix"), resolution = 0)$merge)
})

test_that("the per-row sums add each row's values in column order", {
  # Values whose sums depend on the order of the additions.
  set.seed(9)
  m <- Matrix::rsparsematrix(40, 60, 0.3, rand.x = function(n) runif(n) * 10^sample(-8:8, n, TRUE))
  m@x[c(2, 9)] <- c(0, -0)
  dense <- as.matrix(m)
  for (x in list(m, methods::as(m, "RsparseMatrix"))) {
    sums <- .Call("Korvanthel_sparseSums", sparseSlots(x), PACKAGE = "Korvanthel")
    for (r in seq_len(nrow(dense))) {
      sum <- 0
      squares <- 0
      for (v in dense[r, ]) {
        sum <- sum + v
        squares <- squares + v * v
      }
      expect_identical(sums$sum[r], sum)
      expect_identical(sums$sumOfSquares[r], squares)
    }
    expect_identical(sums$nonZero, as.integer(rowSums(dense != 0)))
    expect_identical(sums$count, rep(ncol(m), nrow(m)))
  }
})
