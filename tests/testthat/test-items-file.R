# The files of the distributed program: writeItems() against sums computed
# independently, readTree() against trees written byte by byte here, and,
# where the program is built (KORVANTHEL_MPI_PROGRAM names it), the
# program's trees against lrclust().

# The items file as bytes read back by hand: header, the four arrays and the
# labels.
readItemsByHand <- function(file) {
  con <- file(file, "rb")
  on.exit(close(con))
  magic <- rawToChar(readBin(con, "raw", 8))
  header <- readBin(con, "integer", 4, size = 4, endian = "little")
  n <- header[3]
  list(magic = magic, version = header[1], flags = header[2], n = n, perItem = header[4],
       count = readBin(con, "integer", n, size = 4, endian = "little"),
       nonZero = readBin(con, "integer", n, size = 4, endian = "little"),
       sum = readBin(con, "double", n, size = 8, endian = "little"),
       sumOfSquares = readBin(con, "double", n, size = 8, endian = "little"),
       labels = if (bitwAnd(header[2], 1L)) readBin(con, "character", n),
       rest = readBin(con, "raw", 16))
}

# A tree file as readTree() expects it, from an hclust-like list.
writeTreeByHand <- function(file, tree, zi, reordered, perItem) {
  con <- file(file, "wb")
  on.exit(close(con))
  n <- length(tree$order)
  flags <- zi + 2L * reordered + 4L * !is.null(tree$labels)
  writeBin(charToRaw("KRVTREE."), con)
  writeBin(c(1L, flags, n, perItem), con, size = 4, endian = "little")
  writeBin(as.vector(tree$merge), con, size = 4, endian = "little")
  writeBin(tree$height, con, size = 8, endian = "little")
  writeBin(tree$order, con, size = 4, endian = "little")
  if (!is.null(tree$labels)) writeBin(tree$labels, con)
}

test_that("writeItems writes each item's count, non-zeros and sums in the item's order", {
  # Tenths do not add up exactly, so the sums depend on the order of
  # addition: the expected ones are added up one value at a time here.
  x <- rbind(a = c(0.1, 0.2, 0.3, 0), b = c(0, 0, 0, 0), c = c(-0, 5, 1e-300, 0.7),
             d = c(0.3, 0.2, 0.1, 0.1))
  file <- tempfile()
  on.exit(unlink(file))
  expect_identical(writeItems(x, file), file)
  got <- readItemsByHand(file)
  expect_identical(got[c("magic", "version", "flags", "n", "perItem")],
                   list(magic = "KRVITEMS", version = 1L, flags = 1L, n = 4L, perItem = 4L))
  bySteps <- function(v, f) Reduce(function(s, x) s + f(x), v, 0)
  expect_identical(got$count, rep(4L, 4))
  expect_identical(got$nonZero, c(3L, 0L, 3L, 4L))
  expect_identical(got$sum, unname(apply(x, 1, bySteps, identity)))
  expect_identical(got$sumOfSquares, unname(apply(x, 1, bySteps, function(v) v * v)))
  expect_false(identical(got$sum[1], 0.6))  # 0.1 + 0.2 + 0.3 in this order
  expect_identical(got$labels, rownames(x))
  expect_length(got$rest, 0)
})

test_that("every input form gives the same file, sparse ones through the native sums", {
  set.seed(5)
  x <- matrix(as.double(rpois(30 * 7, 0.8)) / 10, 30, dimnames = list(sprintf("g%02d", 1:30)))
  files <- replicate(4, tempfile())
  on.exit(unlink(files))
  writeItems(x, files[1])
  writeItems(as.data.frame(x), files[2])
  writeItems(as.vector(t(x)), files[3], perItem = 7)
  needPackage("Matrix")
  writeItems(Matrix::Matrix(x, sparse = TRUE), files[4])
  bytes <- lapply(files, function(f) readBin(f, "raw", file.size(f)))
  expect_identical(bytes[[2]], bytes[[1]])
  expect_identical(bytes[[4]], bytes[[1]])
  # A vector has no labels: the same sums, flag 0, nothing after them.
  unlabelled <- readItemsByHand(files[3])
  labelled <- readItemsByHand(files[1])
  expect_identical(unlabelled$flags, 0L)
  expect_identical(unlabelled[c("count", "nonZero", "sum", "sumOfSquares")],
                   labelled[c("count", "nonZero", "sum", "sumOfSquares")])
})

test_that("writeItems refuses what lrclust refuses, naming the argument", {
  file <- tempfile()
  on.exit(unlink(file))
  cases <- list(
    list(quote(writeItems(matrix(c(1, NA), 2), file)), "'x' must not contain NA"),
    list(quote(writeItems(1:6, file)), "'perItem' is required"),
    list(quote(writeItems(matrix(1, 1, 3), file)), "at least 2 items"),
    list(quote(writeItems(matrix(1, 2, 3), c(file, file))), "'file' must be a single file path"),
    list(quote(writeItems(letters, file, perItem = 2)), "'x' must be a numeric")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_false(file.exists(file))
})

test_that("readTree reads a tree file into the hclust object lrclust returns", {
  x <- sunspotYears()
  file <- tempfile()
  on.exit(unlink(file))
  for (zi in c(TRUE, FALSE)) {
    tree <- lrclust(x, zi = zi, diss = "none", threads = 2)
    writeTreeByHand(file, tree, zi, FALSE, ncol(x))
    got <- readTree(file)
    expect_s3_class(got, "hclust")
    for (part in c("merge", "height", "order", "labels", "method", "dist.method", "perItem"))
      expect_identical(got[[part]], tree[[part]], info = part)
    # The file records no thread count: the tree's threads are the run's.
    expect_identical(names(got), setdiff(names(tree), c("diss", "threads")))
  }
  tree$labels <- NULL
  writeTreeByHand(file, tree, TRUE, FALSE, 12L)
  expect_null(readTree(file)$labels)
})

test_that("readTree refuses files that are not whole trees, naming the file", {
  file <- tempfile()
  on.exit(unlink(file))
  writeItems(matrix(1:6 / 2, 3), file)
  expect_error(readTree(file), "is not a tree file of korvanthel-mpi: it does not start")
  tree <- lrclust(matrix(c(1, 2, 4, 8, 9, 3), 3), diss = "none", threads = 2)
  writeTreeByHand(file, tree, TRUE, FALSE, 2L)
  bytes <- readBin(file, "raw", file.size(file))
  writeBin(bytes[1:40], file)
  expect_error(readTree(file), "is not a tree file .*: it holds 40 bytes")
  bytes[9] <- as.raw(2)
  writeBin(bytes, file)
  expect_error(readTree(file), "its format version is 2")
  expect_error(readTree(tempfile()), "does not exist")
  expect_error(readTree(3), "'file' must be a single file path")
})

test_that("the program's trees are lrclust's bit for bit", {
  program <- Sys.getenv("KORVANTHEL_MPI_PROGRAM")
  skip_if(!nzchar(program), "korvanthel-mpi not built (KORVANTHEL_MPI_PROGRAM unset)")
  set.seed(3)
  items <- tempfile()
  out <- tempfile()
  on.exit(unlink(c(items, out)))
  x <- matrix(as.double(sample(0:3, 60 * 5, TRUE)), 60,
              dimnames = list(sprintf("item%02d", 1:60)))
  writeItems(x, items)
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(FALSE, TRUE)) {
      status <- system2(program, c("--items", items, "--out", out, "--zi", tolower(zi),
                                   "--reorder", tolower(reorder), "--threads", "2"))
      expect_identical(status, 0L)
      got <- readTree(out)
      want <- lrclust(x, zi = zi, reorder = reorder, diss = "none", threads = 2)
      for (part in c("merge", "height", "order", "labels", "method", "perItem"))
        expect_identical(got[[part]], want[[part]], info = sprintf("%s, zi %s", part, zi))
    }
  }
})
