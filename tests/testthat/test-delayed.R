# Matrices of the DelayedArray package, read a block at a time: HDF5 files
# with blocks of whole rows and of parts of rows, and a sparse matrix in
# memory behind a DelayedMatrix, each against the same values as a matrix
# in memory, whose results are the reference.

# Blocks of `bytes` bytes and a directory for the test's files; done()
# restores the block size and removes the files.
delayedScene <- function(bytes) {
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(bytes))
  dir <- tempfile("delayed")
  dir.create(dir)
  list(dir = dir, done = function() {
    suppressMessages(DelayedArray::setAutoBlockSize(old))
    unlink(dir, recursive = TRUE)
  })
}

# x written to a new HDF5 file in scene's directory, in chunks of chunk[1]
# rows by chunk[2] columns.
hdf5Matrix <- function(x, chunk, scene) {
  HDF5Array::writeHDF5Array(x, tempfile(tmpdir = scene$dir, fileext = ".h5"), "values",
                            chunkdim = as.integer(chunk), with.dimnames = TRUE)
}

delayedData <- function() {
  set.seed(5)
  n <- 90
  p <- 41
  # Counts mostly zero, of three kinds.
  counts <- matrix(rnbinom(n * p, mu = rep(c(0.2, 1.5, 6), each = n / 3), size = 1.2), n, p,
                   dimnames = list(paste0("gene", seq_len(n)), NULL))
  # Values with decimals, whose sums depend on the order of the additions,
  # and a share of exact zeros.
  decimals <- matrix(round(rnorm(n * p, mean = rep(c(1, 4, 9), n / 3)), 3), n, p)
  decimals[sample(length(decimals), length(decimals) %/% 4)] <- 0
  rownames(decimals) <- paste0("item", seq_len(n))
  list(counts = counts, decimals = decimals)
}

# Chunks of 13 whole rows; chunks of 30 rows by 7 columns, so that every row
# is read in six parts, in the order of its columns.
delayedGrids <- list(rows = function(x) c(13, ncol(x)), parts = function(x) c(30, 7))

test_that("a DelayedMatrix gives the tree of the matrix, bit for bit", {
  needPackage("HDF5Array")
  scene <- delayedScene(8 * 30 * 7)
  on.exit(scene$done(), add = TRUE)
  data <- delayedData()
  parts <- c("merge", "height", "order", "labels")
  for (content in names(data)) for (grid in names(delayedGrids)) {
    x <- data[[content]]
    h <- hdf5Matrix(x, delayedGrids[[grid]](x), scene)
    # Several blocks down the rows; across the columns too for "parts".
    blocks <- dim(DelayedArray::defaultAutoGrid(h))
    expect_gt(blocks[1], 1)
    expect_identical(blocks[2] > 1, grid == "parts")
    for (zi in c(TRUE, FALSE)) {
      label <- paste(content, grid, zi)
      resolution <- if (content == "counts") 1 else 0
      memory <- lrclust(x, zi = zi, reorder = TRUE, diss = "none", threads = 2,
                        resolution = resolution)
      delayed <- lrclust(h, zi = zi, reorder = TRUE, diss = "none", threads = 2,
                         resolution = resolution)
      expect_identical(delayed[parts], memory[parts], label = label)
      expect_identical(delayed$perItem, memory$perItem, label = label)
    }
    expect_identical(itemStats(h), itemStats(x), label = paste(content, grid))
    tree <- lrclust(x, diss = "none", threads = 2, resolution = resolution)
    expect_identical(lrcut(tree, h), lrcut(tree, x), label = paste(content, grid))
    memoryFile <- tempfile(tmpdir = scene$dir)
    delayedFile <- tempfile(tmpdir = scene$dir)
    writeItems(x, memoryFile)
    writeItems(h, delayedFile)
    expect_identical(readBin(delayedFile, "raw", file.size(delayedFile)),
                     readBin(memoryFile, "raw", file.size(memoryFile)),
                     label = paste(content, grid))
  }
})

test_that("a sparse matrix and delayed operations are read block by block as well", {
  needPackage("HDF5Array")
  scene <- delayedScene(8 * 20 * 41)
  on.exit(scene$done(), add = TRUE)
  x <- delayedData()$counts
  parts <- c("merge", "height", "order", "labels")
  sparse <- DelayedArray::DelayedArray(Matrix::Matrix(x, sparse = TRUE))
  expect_true(DelayedArray::is_sparse(sparse))
  expect_identical(lrclust(sparse, diss = "none", threads = 2)[parts],
                   lrclust(x, diss = "none", threads = 2)[parts])
  # log1p() of the file's counts is taken a block at a time, with the same
  # values as log1p() of the matrix.
  h <- hdf5Matrix(x, c(13, ncol(x)), scene)
  expect_identical(lrclust(log1p(h), zi = FALSE, diss = "none", threads = 2)[parts],
                   lrclust(log1p(x), zi = FALSE, diss = "none", threads = 2)[parts])
  expect_identical(itemStats(h[11:60, 3:30]), itemStats(x[11:60, 3:30]))
})

test_that("bluster's clusterRows() takes a file's matrix as it is", {
  needPackage("HDF5Array")
  needPackage("bluster")
  scene <- delayedScene(8 * 30 * 7)
  on.exit(scene$done(), add = TRUE)
  x <- delayedData()$counts
  h <- hdf5Matrix(x, c(30, 7), scene)
  param <- LRClustParam(resolution = 1)
  expect_identical(bluster::clusterRows(h, param, full = TRUE),
                   bluster::clusterRows(x, param, full = TRUE))
})

test_that("a container whose assay is on disk is read through its assay", {
  needPackage("HDF5Array")
  needPackage("SummarizedExperiment")
  scene <- delayedScene(8 * 30 * 7)
  on.exit(scene$done(), add = TRUE)
  data <- delayedData()
  counts <- hdf5Matrix(data$counts, c(30, 7), scene)
  decimals <- hdf5Matrix(unname(data$decimals), c(30, 7), scene)
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = counts, values = decimals))
  parts <- c("merge", "height", "order", "labels")
  expect_identical(lrclust(se, diss = "none", threads = 2, resolution = 1)[parts],
                   lrclust(data$counts, diss = "none", threads = 2, resolution = 1)[parts])
  # The values of the second assay under the first one's row names.
  named <- unname(data$decimals)
  rownames(named) <- rownames(data$counts)
  expect_identical(lrclust(se, assay = "values", diss = "none", threads = 2)[parts],
                   lrclust(named, diss = "none", threads = 2)[parts])
  expect_identical(itemStats(se, assay = 2), itemStats(named))
  seFile <- tempfile(tmpdir = scene$dir)
  matrixFile <- tempfile(tmpdir = scene$dir)
  writeItems(se, seFile, assay = "values")
  writeItems(named, matrixFile)
  expect_identical(readBin(seFile, "raw", file.size(seFile)),
                   readBin(matrixFile, "raw", file.size(matrixFile)))
  expect_error(writeItems(se, seFile, assay = "logcounts"), "'assay' \\(\"logcounts\"\\)")
})

test_that("the values of a file are checked as those of a matrix", {
  needPackage("HDF5Array")
  scene <- delayedScene(8 * 13 * 41)
  on.exit(scene$done(), add = TRUE)
  x <- delayedData()$counts
  bad <- x
  bad[70, 2] <- NA
  expect_error(lrclust(hdf5Matrix(bad, c(13, ncol(x)), scene), diss = "none"),
               "'x' must not contain NA, NaN or infinite values")
  huge <- x
  huge[3, 3] <- 1e160
  expect_error(itemStats(hdf5Matrix(huge, c(13, ncol(x)), scene)),
               "'x' must not contain values of magnitude")
  # Both faults, the large value in the first block: as for a matrix, the
  # value that is not finite is reported.
  huge[80, 40] <- NaN
  expect_error(lrclust(huge), "'x' must not contain NA, NaN or infinite values")
  expect_error(itemStats(hdf5Matrix(huge, c(13, ncol(x)), scene)),
               "'x' must not contain NA, NaN or infinite values")
  expect_error(lrclust(hdf5Matrix(x, c(13, ncol(x)), scene), perItem = 40, diss = "none"),
               "'perItem' \\(40\\) must equal ncol\\(x\\) \\(41\\)")
  expect_error(lrclust(hdf5Matrix(x[1, , drop = FALSE], c(1, ncol(x)), scene), diss = "none"),
               "'x' must hold at least 2 items, not 1")
  words <- DelayedArray::DelayedArray(matrix(letters[1:6], 3))
  expect_error(lrclust(words),
               "'x' of class \"DelayedMatrix\" must hold numbers, not values of type \"character\"")
  cube <- DelayedArray::DelayedArray(array(1, c(2, 3, 4)))
  expect_error(itemStats(cube), "must have two dimensions \\(items by values\\), not 3")
})

test_that("items whose variance cancels are read again and named, as from a matrix", {
  needPackage("HDF5Array")
  scene <- delayedScene(8 * 13 * 41)
  on.exit(scene$done(), add = TRUE)
  x <- delayedData()$counts
  # Counts of mean 0.2 plus 10^6 in two items: a bound (3k + 3) eps/2 mu^2/sigma^2
  # far above the tolerance (see ?lrclust, "Numerical limits").
  x[c(4, 12), ] <- x[c(4, 12), ] + 1e6
  h <- hdf5Matrix(x, c(13, ncol(x)), scene)
  caught <- function(expr) {
    warned <- NULL
    withCallingHandlers(expr, varianceCancellation = function(w) {
      warned <<- w
      invokeRestart("muffleWarning")
    })
    warned
  }
  memory <- caught(lrclust(x, diss = "none", threads = 2, resolution = 1))
  delayed <- caught(lrclust(h, diss = "none", threads = 2, resolution = 1))
  expect_identical(memory$items, c(4L, 12L))
  expect_identical(delayed$items, memory$items)
  expect_identical(conditionMessage(delayed), conditionMessage(memory))
  expect_match(conditionMessage(delayed), "gene4, gene12")
})

test_that("read in blocks, counts get the default resolution of counts and the tree its cut", {
  set.seed(20261229)
  counts <- matrix(rnbinom(120 * 10, size = 0.5, mu = 2), 120)
  tenths <- matrix(round(rnorm(120 * 10), 1), 120)
  for (x in list(counts, tenths)) {
    file <- tempfile(fileext = ".h5")
    onDisk <- HDF5Array::writeHDF5Array(x, file, "x")
    fromDisk <- lrclust(onDisk, threads = 2)
    inMemory <- lrclust(x, threads = 2)
    expect_identical(fromDisk$resolution, inMemory$resolution)
    expect_identical(tree_parts(fromDisk), tree_parts(inMemory))
    expect_identical(lrcut(fromDisk), lrcut(inMemory, x))
    unlink(file)
  }
})
