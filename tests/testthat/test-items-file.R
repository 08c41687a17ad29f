# The files of the distributed program: writeItems() against sums computed
# independently, readTree() against trees written byte by byte here, and,
# where the program is built (KORVANTHEL_MPI_PROGRAM names it), the
# program's trees against lrclust().

# 64-bit FNV-1a, on eight 8-bit limbs of the state (least significant
# first), so that no product leaves the doubles' exact integers: times the
# prime 2^40 + 435 is the state shifted by five limbs plus 435 times it.
fnv1a <- function(bytes) {
  h <- c(0x25, 0x23, 0x22, 0x84, 0xe4, 0x9c, 0xf2, 0xcb)
  for (b in as.integer(bytes)) {
    h[1] <- bitwXor(h[1], b)
    product <- h * 435 + c(0, 0, 0, 0, 0, h[1:3])
    carry <- 0
    for (i in 1:8) {
      v <- product[i] + carry
      h[i] <- v %% 256
      carry <- v %/% 256
    }
  }
  as.raw(h)
}

uint64Bytes <- function(v) as.raw((v %/% 256^(0:7)) %% 256)

# The items file as bytes read back by hand: header, the four arrays, the
# labels and the checksum, which must be that of the bytes before it.
readItemsByHand <- function(file) {
  bytes <- readBin(file, "raw", file.size(file))
  int32 <- function(at, count) readBin(bytes[at + seq_len(4 * count)], "integer", count, size = 4, endian = "little")
  double <- function(at, count) readBin(bytes[at + seq_len(8 * count)], "double", count, size = 8, endian = "little")
  header <- int32(8, 4)
  n <- header[3]
  size <- length(bytes)
  labels <- if (bitwAnd(header[2], 1L)) bytes[(32 + 24 * n + 1):(size - 8)]
  list(magic = rawToChar(bytes[1:8]), version = header[1], flags = header[2], n = n,
       perItem = header[4], length = sum(as.double(bytes[25:32]) * 256^(0:7)),
       count = int32(32, n), nonZero = int32(32 + 4 * n, n), sum = double(32 + 8 * n, n),
       sumOfSquares = double(32 + 16 * n, n),
       labels = if (!is.null(labels)) readBin(labels, "character", n),
       labelBytes = labels, size = size,
       checksumMatches = identical(bytes[size - 7:0], fnv1a(bytes[seq_len(size - 8)])))
}

# A tree file as readTree() expects it, from an hclust-like list: in
# format version 2, or, given a resolution, in version 3, which records it
# before the merge table.
treeBytesByHand <- function(tree, zi, reordered, perItem, resolution = NULL) {
  n <- length(tree$order)
  flags <- zi + 2L * reordered + 4L * !is.null(tree$labels)
  # Each label in UTF-8 and ended by a NUL byte, NA as the byte 0xFF.
  labels <- unlist(lapply(tree$labels, function(l) {
    c(if (is.na(l)) as.raw(0xFF) else charToRaw(l), as.raw(0))
  }))
  body <- c(if (!is.null(resolution)) writeBin(resolution, raw(), size = 8, endian = "little"),
            writeBin(as.vector(tree$merge), raw(), size = 4, endian = "little"),
            writeBin(tree$height, raw(), size = 8, endian = "little"),
            writeBin(tree$order, raw(), size = 4, endian = "little"), labels)
  version <- if (is.null(resolution)) 2L else 3L
  bytes <- c(charToRaw("KRVTREE."), writeBin(c(version, flags, n, perItem), raw(), size = 4, endian = "little"),
             uint64Bytes(32 + length(body) + 8), body)
  c(bytes, fnv1a(bytes))
}

writeTreeByHand <- function(file, tree, zi, reordered, perItem, resolution = NULL) {
  writeBin(treeBytesByHand(tree, zi, reordered, perItem, resolution), file)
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
                   list(magic = "KRVITEMS", version = 2L, flags = 1L, n = 4L, perItem = 4L))
  expect_identical(got$length, file.size(file))
  expect_true(got$checksumMatches)
  bySteps <- function(v, f) Reduce(function(s, x) s + f(x), v, 0)
  expect_identical(got$count, rep(4L, 4))
  expect_identical(got$nonZero, c(3L, 0L, 3L, 4L))
  expect_identical(got$sum, unname(apply(x, 1, bySteps, identity)))
  expect_identical(got$sumOfSquares, unname(apply(x, 1, bySteps, function(v) v * v)))
  expect_false(identical(got$sum[1], 0.6))  # 0.1 + 0.2 + 0.3 in this order
  expect_identical(got$labels, rownames(x))
  expect_identical(got$labelBytes, as.raw(c(0x61, 0, 0x62, 0, 0x63, 0, 0x64, 0)))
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
    # The file records no thread count (the tree's threads are the run's)
    # and no statistics of the items, which lrcut() then asks for; it does
    # record the resolution.
    expect_identical(got$resolution, tree$resolution)
    expect_identical(sort(names(got)), sort(setdiff(names(tree), c("diss", "threads",
                                                                   "itemSums"))))
  }
  tree$labels <- NULL
  writeTreeByHand(file, tree, TRUE, FALSE, 12L)
  expect_null(readTree(file)$labels)
})

test_that("readTree reads the resolution of version 3 and takes version 2 as resolution 0", {
  set.seed(2)
  x <- matrix(as.double(rpois(40 * 8, rep(c(1, 6), each = 20))), 40)
  file <- tempfile()
  on.exit(unlink(file))
  parts <- c("merge", "height", "order", "labels", "method", "dist.method", "perItem", "resolution")
  for (resolution in c(0, 0.1, 1)) {
    tree <- lrclust(x, diss = "none", resolution = resolution, threads = 2)
    for (version in c(2, 3)) {
      if (version == 2 && resolution > 0) next
      writeTreeByHand(file, tree, TRUE, FALSE, ncol(x), if (version == 3) resolution)
      got <- readTree(file)
      info <- sprintf("version %d, resolution %g", version, resolution)
      expect_identical(unclass(got)[parts], unclass(tree)[parts], info = info)
      expect_identical(lrcut(got, x), lrcut(tree, x), info = info)
    }
  }
  for (bad in list(-1, NaN, Inf, -0.5)) {
    writeTreeByHand(file, tree, TRUE, FALSE, ncol(x), bad)
    expect_r_error(readTree(file),
                   "is not a tree file of korvanthel-mpi: its resolution \\(.*\\) is not a finite number of at least 0")
  }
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
  bytes[9] <- as.raw(4)
  writeBin(bytes, file)
  expect_error(readTree(file), "its format version is 4, this package reads versions 2 and 3")
  bytes[9] <- as.raw(1)
  writeBin(bytes, file)
  expect_error(readTree(file), "format version 1, which carried no checksum")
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
  # A missing label and one outside ASCII come back as they were.
  x <- matrix(as.double(sample(0:3, 60 * 5, TRUE)), 60,
              dimnames = list(replace(sprintf("item%02d", 1:60), c(7, 9), c(NA, "\u00e9t\u00e9"))))
  writeItems(x, items)
  for (zi in c(TRUE, FALSE)) {
    for (reorder in c(FALSE, TRUE)) {
      status <- system2(program, c("--items", items, "--out", out, "--zi", tolower(zi),
                                   "--reorder", tolower(reorder), "--threads", "2"))
      expect_identical(status, 0L)
      got <- readTree(out)
      want <- lrclust(x, zi = zi, reorder = reorder, diss = "none", resolution = 0,
                      threads = 2)
      for (part in c("merge", "height", "order", "labels", "method", "perItem"))
        expect_identical(got[[part]], want[[part]], info = sprintf("%s, zi %s", part, zi))
    }
  }
  # With a resolution, as lrclust(resolution = ) gives it, and recorded in
  # the tree, where lrcut() finds it. Tenths of a count, and counts.
  tenths <- round(x + matrix(runif(length(x)), nrow(x)) * (x > 0), 1)
  writeItems(tenths, items)
  for (resolution in c("0.1", "1", "0")) {
    for (reorder in c(FALSE, TRUE)) {
      unlink(out)
      status <- system2(program, c("--items", items, "--out", out, "--resolution", resolution,
                                   "--reorder", tolower(reorder), "--threads", "2",
                                   "--progress", "0"))
      expect_identical(status, 0L)
      got <- readTree(out)
      want <- lrclust(tenths, reorder = reorder, diss = "none", threads = 2,
                      resolution = as.numeric(resolution))
      for (part in c("merge", "height", "order", "labels", "perItem", "resolution"))
        expect_identical(got[[part]], want[[part]], info = sprintf("%s, resolution %s", part, resolution))
      expect_identical(lrcut(got, tenths), lrcut(want, tenths))
    }
  }
  expect_false(identical(readTree(out)$height,
                         lrclust(tenths, diss = "none", resolution = 0.1, threads = 2)$height))
  for (bad in c("-1", "abc", "nan", "inf", "1e999", "0x1", "+1")) {
    said <- suppressWarnings(system2(program, c("--items", items, "--out", out, "--resolution", bad),
                                     stdout = TRUE, stderr = TRUE))
    expect_identical(attr(said, "status"), 2L, info = bad)
    expect_match(said[1], sprintf("--resolution must be a number of at least 0 (decimal digits), not '%s'",
                                  bad), fixed = TRUE, info = bad)
  }
})

test_that("the program's sources are installed where writeItems' help says", {
  folder <- system.file("mpi", package = "Korvanthel")
  expect_true(nzchar(folder))
  expect_true(all(file.exists(file.path(folder, c("CMakeLists.txt", "README.md")))))
  # Every source the CMake file builds is there (tests/mpi builds it from
  # the source package).
  cmake <- readLines(file.path(folder, "CMakeLists.txt"))
  start <- grep("^add_executable\\(korvanthel-mpi", cmake)
  end <- start + which(grepl(")", cmake[start:length(cmake)], fixed = TRUE))[1] - 1
  sources <- regmatches(cmake[start:end], gregexpr("[A-Za-z]+\\.cpp", cmake[start:end]))
  sources <- unlist(sources)
  expect_gte(length(sources), 5L)
  expect_true(all(file.exists(file.path(folder, sources))), info = paste(sources, collapse = " "))
  # The help sends users there, and the CMake file says where the core is.
  help <- paste(capture.output(tools::Rd2txt(tools::Rd_db("Korvanthel")[["writeItems.Rd"]],
                                             options = list(underline_titles = FALSE))),
                collapse = " ")
  expect_match(help, 'system.file("mpi", package = "Korvanthel")', fixed = TRUE)
  expect_match(help, "inst/mpi", fixed = TRUE)
  expect_true(any(grepl("tools/core.cmake", cmake, fixed = TRUE)))
})

test_that("a damaged tree file is refused, never read as another tree", {
  # Every truncation, and every byte changed to nine other values: the
  # checksum and the declared length refuse each one. Changes sealed with
  # a fresh checksum reach the tree check: each gives an error or a sound
  # tree, never a crash.
  set.seed(11)
  x <- matrix(c(1, 2, 4, 8, 9, 3, 0, 5, 5, 1, 2, 2), 4, dimnames = list(c("a", NA, "ç", "d")))
  tree <- lrclust(x, diss = "none", threads = 2)
  file <- tempfile()
  on.exit(unlink(file))
  original <- treeBytesByHand(tree, TRUE, FALSE, 3L)
  writeBin(original, file)
  want <- readTree(file)
  expect_identical(want$labels, c("a", NA, "ç", "d"))
  parts <- c("merge", "height", "order", "labels", "method", "perItem")
  outcome <- function(bytes) {
    writeBin(bytes, file)
    got <- tryCatch(readTree(file), error = function(e) e)
    if (inherits(got, "error")) {
      expect_match(conditionMessage(got), "^'file' \\(.*\\) is not a tree file of korvanthel-mpi: ")
      return("refused")
    }
    if (identical(unclass(got)[parts], unclass(want)[parts])) "itself" else "another"
  }
  size <- length(original)
  truncations <- vapply(seq_len(size) - 1L, function(k) outcome(original[seq_len(k)]), "")
  changes <- unlist(lapply(seq_len(size), function(at) {
    values <- sample(setdiff(0:255, as.integer(original[at])), 9)
    vapply(values, function(v) outcome(`[<-`(original, at, as.raw(v))), "")
  }))
  expect_identical(unique(c(truncations, changes)), "refused")
  expect_length(changes, 9 * size)
  expect_identical(size, 113L)
  sealed <- vapply(seq_len(300), function(i) {
    bytes <- original[seq_len(size - 8)]
    at <- sample(17:length(bytes), sample(1:3, 1))
    bytes[at] <- as.raw(sample(0:255, length(at), TRUE))
    writeBin(c(bytes, fnv1a(bytes)), file)
    got <- tryCatch(readTree(file), error = function(e) e)
    if (inherits(got, "error")) return("refused")
    expect_null(Korvanthel:::treeFault(got))
    "sound"
  }, "")
  expect_true(all(sealed %in% c("refused", "sound")))
  expect_gt(sum(sealed == "refused"), 0)
})

test_that("tree files with broken contents are refused by the field at fault", {
  x <- matrix(c(1, 2, 4, 8, 9, 3, 0, 5, 5, 1, 2, 2), 4)
  tree <- lrclust(x, diss = "none", threads = 2)
  file <- tempfile()
  on.exit(unlink(file))
  refused <- function(change, perItem = 3L, flagsTo = NULL) {
    bad <- change(tree)
    bytes <- treeBytesByHand(bad, TRUE, FALSE, perItem)
    if (!is.null(flagsTo)) {
      bytes[13:16] <- as.raw(flagsTo)
      bytes <- c(bytes[seq_len(length(bytes) - 8)], fnv1a(bytes[seq_len(length(bytes) - 8)]))
    }
    writeBin(bytes, file)
    conditionMessage(tryCatch(readTree(file), error = identity))
  }
  expect_match(refused(function(t) `[<-`(t, "order", list(c(1L, 1L, 2L, 3L)))),
               "the tree it holds has a corrupt 'order'")
  expect_match(refused(function(t) `[<-`(t, "height", list(c(1, NaN, 2)))),
               "has a corrupt 'height'")
  expect_match(refused(function(t) `[<-`(t, "merge", list(`[<-`(t$merge, 1, 1, 3L)))),
               "has a corrupt merge table")
  expect_match(refused(identity, perItem = 0L), "has a corrupt 'perItem'")
  expect_match(refused(identity, flagsTo = c(0, 0, 0, 0x80)),
               "flags \\(0x80000000\\) hold bits this package does not know")
  expect_match(refused(function(t) `[<-`(t, "labels", list(c("a", "b", rawToChar(as.raw(0xE9)), "d")))),
               "label 3 is not valid UTF-8")
  bytes <- treeBytesByHand(tree, TRUE, FALSE, 3L)
  writeBin(c(bytes, as.raw(0)), file)
  expect_error(readTree(file), sprintf("it holds %d bytes, its header says %d", length(bytes) + 1L,
                                       length(bytes)))
  expect_error(readTree(tempdir()), "'file' \\(.*\\) is a directory")
})

test_that("writeItems keeps NA labels, refuses what it cannot write and leaves no partial file", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- file.path(dir, "items")
  x <- matrix(1:6 / 2, 3, dimnames = list(c("a", NA, "ç"), NULL))
  writeItems(x, file)
  got <- readItemsByHand(file)
  expect_identical(got$labelBytes, as.raw(c(0x61, 0, 0xFF, 0, 0xC3, 0xA7, 0)))
  expect_true(got$checksumMatches)
  expect_identical(list.files(dir), "items")
  expect_r_error(writeItems(x, dir), "'file' \\(.*\\) is a directory")
  if (.Platform$OS.type == "unix") {
    link <- file.path(dir, "link")
    file.symlink(file, link)
    expect_r_error(writeItems(x, link), "'file' \\(.*\\) is a symbolic link")
    expect_r_error(writeItems(x, "/dev/null"), "is not a regular file")
  }
  bad <- x
  rownames(bad)[1] <- rawToChar(as.raw(0xE9))
  Encoding(rownames(bad)) <- "bytes"
  expect_error(writeItems(bad, file.path(dir, "other")), "'x' has labels that are not valid UTF-8")
  Encoding(rownames(bad)) <- "unknown"
  if (l10n_info()[["UTF-8"]]) {
    expect_error(writeItems(bad, file.path(dir, "other")), "'x' has labels that are not valid UTF-8")
  }
  latin1 <- x
  rownames(latin1)[1] <- iconv("\u00e9", "UTF-8", "latin1")
  writeItems(latin1, file.path(dir, "latin1"))
  expect_identical(readItemsByHand(file.path(dir, "latin1"))$labelBytes[1:3], as.raw(c(0xC3, 0xA9, 0)))
  unlink(file.path(dir, "latin1"))
  expect_identical(sort(list.files(dir)), c("items", if (.Platform$OS.type == "unix") "link"))
  # A write that fails (here the size limit of the process, as a full disk
  # would) is an error, and nothing is left in the directory.
  skip_if(.Platform$OS.type != "unix" || !nzchar(Sys.which("bash")), "needs bash")
  big <- file.path(dir, "big")
  script <- sprintf(paste("library(Korvanthel); r <- tryCatch(writeItems(matrix(runif(2e4), 2e3), %s),",
                          "error = conditionMessage); cat(r)"), deparse(big))
  out <- system2("bash", c("-c", shQuote(sprintf("trap '' XFSZ; ulimit -f 8; %s -e %s",
                                                  file.path(R.home("bin"), "Rscript"), shQuote(script)))),
                 stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_match(paste(out, collapse = "\n"), "'file' \\(.*big\\) could not be written: File too large")
  expect_false(file.exists(big))
  expect_identical(sort(list.files(dir)), c("items", "link"))
})
