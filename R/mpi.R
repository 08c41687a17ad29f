# Files exchanged with the distributed program korvanthel-mpi (mpi/ in the
# sources): the items' sums going in, the tree coming out. Both are
# little-endian binary files that start with an 8-byte magic and a version.

itemsMagic <- "KRVITEMS"
treeMagic <- "KRVTREE."
itemsFileVersion <- 1L
treeFileVersion <- 1L

#' Write items for the distributed clustering program
#'
#' Writes the items of `x`, anything [lrclust()] takes, to a file that the
#' program `korvanthel-mpi` clusters on many processes or machines (MPI),
#' giving the tree `lrclust(x, zi = , reorder = , diss = "none")` would
#' give, bit for bit. What the criteria see of an item is four sums, so the
#' file holds those alone: its size grows with the number of items, not of
#' values (24 bytes an item, plus the labels).
#'
#' @section Running the program:
#' `korvanthel-mpi` is built with CMake from the package's sources (the
#' directory `mpi/`, which needs an MPI implementation such as Open MPI or
#' MPICH; the R package does not):
#' \preformatted{
#' cmake -S mpi -B build-mpi -DCMAKE_BUILD_TYPE=Release
#' cmake --build build-mpi
#' mpirun -np 4 build-mpi/korvanthel-mpi --items items.bin --out tree.bin \
#'   --zi true --threads 8 --checkpoint run.ckpt --every 600
#' }
#' then [readTree()] reads `tree.bin` back. `mpi/README.md` describes the
#' options, checkpoints and a job script for SLURM.
#'
#' @section File format:
#' All numbers little-endian. A header of 24 bytes: the 8 ASCII bytes
#' `KRVITEMS`, the format version (uint32, 1), flags (uint32; bit 0: labels
#' follow), the number of items \eqn{n} and the values per item (int32
#' each). Then four arrays of \eqn{n} entries: the number of values of each
#' item (int32), of its non-zero values (int32), the sum of its values and
#' the sum of their squares (float64 each), both added up from +0 in the
#' item's order of values, as the clustering itself adds them. Then, when
#' flagged, the labels: \eqn{n} UTF-8 strings, each ended by a NUL byte, up
#' to the end of the file.
#'
#' @inheritParams lrclust
#' @param file Path of the file to write (overwritten).
#' @return `file`, invisibly.
#' @seealso [readTree()], [lrclust()].
#' @examples
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' file <- tempfile(fileext = ".items")
#' writeItems(years, file)
#' file.size(file)
#' unlink(file)
#' @export
writeItems <- function(x, file, perItem = NULL) {
  checkPath(file, "file")
  items <- itemBlocks(x, perItem, function(dim, perItem, layout) invisible())
  sums <- itemSums(items)
  warnCancellation(items, zerosApart = TRUE, caller = "writeItems")
  writeItemsFile(file, sums, items$dim, items$perItem, items$labels)
  invisible(file)
}

# The items file of the given sums (a list of count, nonZero, sum and
# sumOfSquares, as itemSums() returns them).
writeItemsFile <- function(file, sums, dim, perItem, labels) {
  con <- file(file, "wb")
  on.exit(close(con))
  writeChar(itemsMagic, con, eos = NULL, useBytes = TRUE)
  writeBin(c(itemsFileVersion, if (is.null(labels)) 0L else 1L, as.integer(dim),
             as.integer(perItem)), con, size = 4L, endian = "little")
  writeBin(as.integer(sums$count), con, size = 4L, endian = "little")
  writeBin(as.integer(sums$nonZero), con, size = 4L, endian = "little")
  writeBin(as.double(sums$sum), con, size = 8L, endian = "little")
  writeBin(as.double(sums$sumOfSquares), con, size = 8L, endian = "little")
  if (!is.null(labels)) writeBin(enc2utf8(as.character(labels)), con, useBytes = TRUE)
}

#' Read a tree written by the distributed clustering program
#'
#' Reads the file `korvanthel-mpi --out` wrote and returns the tree as
#' [lrclust()] returns it for `diss = "none"`: the same `merge`, `height`
#' and `order`, bit for bit, with the labels of the items file.
#'
#' @section File format:
#' All numbers little-endian. A header of 24 bytes: the 8 ASCII bytes
#' `KRVTREE.`, the format version (uint32, 1), flags (uint32; bit 0: the
#' zero-inflated criterion, bit 1: the leaves reordered, bit 2: labels
#' follow), the number of items \eqn{n} and the values per item (int32
#' each). Then the merge table by columns (\eqn{2(n-1)} int32, in R's
#' convention), the heights (\eqn{n-1} float64) and the leaf order
#' (\eqn{n} int32). Then, when flagged, the labels as in the items file
#' (see [writeItems()]).
#'
#' @param file Path of a tree file.
#' @return An object of class `"hclust"` with the components `merge`,
#'   `height`, `order`, `labels`, `method`, `call`, `dist.method` and
#'   `perItem` as [lrclust()] sets them (`call` is the call of `readTree`).
#' @seealso [writeItems()], [lrclust()].
#' @export
readTree <- function(file) {
  call <- match.call()
  checkPath(file, "file")
  if (!file.exists(file)) stop(sprintf("'file' (%s) does not exist", file), call. = FALSE)
  size <- file.size(file)
  con <- file(file, "rb")
  on.exit(close(con))
  notTree <- function(why) {
    stop(sprintf("'file' (%s) is not a tree file of korvanthel-mpi: %s", file, why),
         call. = FALSE)
  }
  magic <- readBin(con, "raw", 8L)
  if (!identical(magic, charToRaw(treeMagic))) notTree("it does not start with KRVTREE.")
  header <- readBin(con, "integer", 4L, size = 4L, endian = "little")
  if (length(header) < 4L) notTree("its header is cut short")
  if (header[1] != treeFileVersion) {
    notTree(sprintf("its format version is %d, this package reads version %d", header[1],
                    treeFileVersion))
  }
  flags <- header[2]
  n <- header[3]
  perItem <- header[4]
  if (is.na(n) || n < 2L) notTree(sprintf("it claims %d items", n))
  body <- 24 + 4 * 2 * (n - 1) + 8 * (n - 1) + 4 * n
  if (size < body) notTree(sprintf("it holds %.0f bytes, %d items need %.0f", size, n, body))
  readAll <- function(what, count, bytes) {
    values <- readBin(con, what, count, size = bytes, endian = "little")
    if (length(values) != count) notTree("it is cut short")
    values
  }
  merge <- matrix(readAll("integer", 2L * (n - 1L), 4L), ncol = 2L)
  height <- readAll("double", n - 1L, 8L)
  order <- readAll("integer", n, 4L)
  labels <- NULL
  if (bitwAnd(flags, 4L) != 0L) {
    labels <- readBin(con, "character", n)
    if (length(labels) != n) notTree("its labels are cut short")
    Encoding(labels) <- "UTF-8"
  }
  zi <- bitwAnd(flags, 1L) != 0L
  tree <- list(
    merge = merge,
    height = height,
    order = order,
    labels = labels,
    method = if (zi) "zero-inflated Gaussian likelihood ratio" else "Gaussian likelihood ratio",
    call = call,
    dist.method = "likelihood ratio",
    perItem = perItem
  )
  structure(tree, class = "hclust")
}

# A single file path.
checkPath <- function(path, name) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop(sprintf("'%s' must be a single file path", name), call. = FALSE)
  }
}
