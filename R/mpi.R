# Files exchanged with the distributed program korvanthel-mpi (inst/mpi/ in
# the sources): the items' sums going in, the tree coming out. Both are
# little-endian binary files that start with an 8-byte magic and a version.

itemsMagic <- "KRVITEMS"
treeMagic <- "KRVTREE."
itemsFileVersion <- 2L
# Version 3 records the resolution; version 2, without it, is read too.
treeFileVersion <- 3L
itemsHaveLabels <- 1L

#' Write items for the distributed clustering program
#'
#' Writes the items of `x`, anything [lrclust()] takes (a container's
#' `assay` included, and a `DelayedMatrix`, read a block at a time as under
#' "Data larger than memory" there), to a file that the
#' program `korvanthel-mpi` clusters on many processes or machines (MPI),
#' giving the tree `lrclust(x, zi = , reorder = , diss = "none")` would
#' give, bit for bit. What the criteria see of an item is four sums, so the
#' file holds those alone: its size grows with the number of items, not of
#' values (24 bytes an item, plus the labels).
#'
#' @section Running the program:
#' The sources of `korvanthel-mpi` are installed with the package, in the
#' folder `system.file("mpi", package = "Korvanthel")`, whose `README.md`
#' describes the options, checkpoints and a job script for SLURM. The
#' program is built with CMake together with the package's clustering
#' core, which only the source package holds: the same folder is
#' `inst/mpi` of the unpacked source package (`Korvanthel_<version>.tar.gz`,
#' from `download.packages("Korvanthel", ".", type = "source")` or
#' `R CMD build`), and it builds from there. It needs an MPI implementation
#' such as Open MPI or MPICH (the R package does not):
#' \preformatted{
#' tar xzf Korvanthel_*.tar.gz
#' cmake -S Korvanthel/inst/mpi -B build-mpi -DCMAKE_BUILD_TYPE=Release
#' cmake --build build-mpi
#' mpirun -np 4 build-mpi/korvanthel-mpi --items items.bin --out tree.bin \
#'   --zi true --resolution 1 --threads 8 --checkpoint run.ckpt --every 600
#' }
#' then [readTree()] reads `tree.bin` back. `--zi` and `--resolution` are
#' those of [lrclust()]: the tree is `lrclust(x, zi = , resolution = ,
#' diss = "none")`, and the tree file records the resolution for
#' [lrcut()].
#'
#' @section File format:
#' All numbers little-endian. A header of 32 bytes: the 8 ASCII bytes
#' `KRVITEMS`, the format version (uint32, 2), flags (uint32; bit 0: labels
#' follow; other bits are refused), the number of items \eqn{n} and the
#' values per item (int32 each), and the length of the whole file in bytes
#' (uint64). Then four arrays of \eqn{n} entries: the number of values of
#' each item (int32), of its non-zero values (int32), the sum of its values
#' and the sum of their squares (float64 each), both added up from +0 in
#' the item's order of values, as the clustering itself adds them. Then,
#' when flagged, the labels: \eqn{n} UTF-8 strings, each ended by a NUL
#' byte, a missing label (`NA`) being the single byte 0xFF. Last, the
#' checksum of every byte before it: 64-bit FNV-1a (uint64). Files of
#' version 1, which had no length and no checksum, are refused: write them
#' again.
#'
#' The file is written to a temporary file beside `file`, flushed to the
#' disk and renamed over `file`: a failed write is an error and leaves
#' nothing at `file`. `file` must be a new path or a regular file (not a
#' directory, a symbolic link, a FIFO or a device).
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
writeItems <- function(x, file, perItem = NULL, assay = "counts") {
  checkPath(file, "file")
  items <- itemBlocks(asItemMatrix(x, assay), perItem, function(dim, perItem, layout) invisible())
  sums <- itemSums(items)
  warnCancellation(items, zerosApart = TRUE, caller = "writeItems")
  writeItemsFile(file, sums, items$dim, items$perItem, items$labels)
  invisible(file)
}

# The items file of the given sums (a list of count, nonZero, sum and
# sumOfSquares, as itemSums() returns them), written as a whole by the
# native writer: a failed write, flush or close is an error and leaves
# nothing at the path.
writeItemsFile <- function(file, sums, dim, perItem, labels) {
  flags <- if (is.null(labels)) 0L else itemsHaveLabels
  body <- c(writeBin(as.integer(sums$count), raw(), size = 4L, endian = "little"),
            writeBin(as.integer(sums$nonZero), raw(), size = 4L, endian = "little"),
            writeBin(as.double(sums$sum), raw(), size = 8L, endian = "little"),
            writeBin(as.double(sums$sumOfSquares), raw(), size = 8L, endian = "little"),
            if (!is.null(labels)) labelBytes(labels))
  writeWhole(file, fileBytes(itemsMagic, itemsFileVersion, flags, dim, perItem, body))
}

# Header, body and checksum: the magic, version, flags, the number of items
# and the values per item, the length of the whole file (uint64), then the
# body, then the checksum of all that precedes it (uint64).
fileBytes <- function(magic, version, flags, n, perItem, body) {
  size <- headerBytes + length(body) + 8
  bytes <- c(charToRaw(magic), uint32Bytes(version), uint32Bytes(flags),
             writeBin(c(as.integer(n), as.integer(perItem)), raw(), size = 4L, endian = "little"),
             uint32Bytes(size %% 2^32), uint32Bytes(size %/% 2^32), body)
  c(bytes, .Call("Korvanthel_checksum", bytes, PACKAGE = "Korvanthel"))
}

headerBytes <- 32

uint32Bytes <- function(v) as.raw((v %/% 256^(0:3)) %% 256)
uint32Value <- function(bytes) sum(as.double(bytes) * 256^(0:3))

# Labels as the files hold them: UTF-8, each ended by a NUL byte; NA as the
# single byte 0xFF, which no UTF-8 string is.
labelBytes <- function(labels) {
  labels <- as.character(labels)
  missing <- is.na(labels)
  # Strings in latin1, or in the native encoding of a locale that is not
  # UTF-8, are converted; the others must be UTF-8 already (enc2utf8 would
  # turn their invalid bytes into "<e9>" escapes).
  convert <- Encoding(labels) == "latin1" |
    (Encoding(labels) == "unknown" & !isTRUE(l10n_info()[["UTF-8"]]))
  labels[convert] <- enc2utf8(labels[convert])
  if (!all(validUTF8(labels[!missing]))) {
    stop("'x' has labels that are not valid UTF-8", call. = FALSE)
  }
  labels[missing] <- rawToChar(as.raw(0xFF))
  writeBin(labels, raw(), useBytes = TRUE)
}

writeWhole <- function(file, bytes) {
  tryCatch(.Call("Korvanthel_writeFile", path.expand(file), bytes, "'file'", PACKAGE = "Korvanthel"),
           error = function(e) stop(conditionMessage(e), call. = FALSE))
  invisible(file)
}

#' Read a tree written by the distributed clustering program
#'
#' Reads the file `korvanthel-mpi --out` wrote and returns the tree as
#' [lrclust()] returns it for `diss = "none"`: the same `merge`, `height`
#' and `order`, bit for bit, with the labels of the items file.
#'
#' @section File format:
#' All numbers little-endian. A header of 32 bytes: the 8 ASCII bytes
#' `KRVTREE.`, the format version (uint32, 3), flags (uint32; bit 0: the
#' zero-inflated criterion, bit 1: the leaves reordered, bit 2: labels
#' follow; other bits are refused), the number of items \eqn{n} and the
#' values per item (int32 each), the length of the whole file (uint64). Then
#' the resolution the program was given (`--resolution`, float64, as
#' `lrclust(resolution = )`), the merge table by columns (\eqn{2(n-1)}
#' int32, in R's convention), the heights (\eqn{n-1} float64) and the leaf
#' order (\eqn{n} int32). Then, when flagged, the labels as in the items
#' file (see [writeItems()]), and last the checksum of all the bytes before
#' it (64-bit FNV-1a, uint64). Files of version 2, written before the
#' program took a resolution, have the same layout without it and are read
#' as trees of resolution 0.
#'
#' A file whose length, checksum, version or flags do not match, or whose
#' tree is not a valid one (a merge table in R's convention, finite heights
#' that are not negative, an order that is a permutation, a whole positive
#' `perItem`, labels in UTF-8, a finite resolution of at least 0), is
#' refused with an error naming the file and the fault; files of version 1
#' are refused too.
#'
#' @param file Path of a tree file.
#' @return An object of class `"hclust"` with the components `merge`,
#'   `height`, `order`, `labels`, `method`, `call`, `dist.method`,
#'   `perItem` and, when it is not 0, `resolution` as [lrclust()] sets them
#'   (`call` is the call of `readTree`), so that [lrcut()] finds the
#'   resolution the tree was built with.
#' @seealso [writeItems()], [lrclust()].
#' @export
readTree <- function(file) {
  call <- match.call()
  checkPath(file, "file")
  if (!file.exists(file)) stop(sprintf("'file' (%s) does not exist", file), call. = FALSE)
  if (dir.exists(file)) stop(sprintf("'file' (%s) is a directory", file), call. = FALSE)
  notTree <- function(why) {
    stop(sprintf("'file' (%s) is not a tree file of korvanthel-mpi: %s", file, why),
         call. = FALSE)
  }
  size <- file.size(file)
  bytes <- readBin(file, "raw", size)
  if (length(bytes) != size) notTree("it could not be read whole")
  if (size < 8L || !identical(bytes[1:8], charToRaw(treeMagic))) {
    notTree("it does not start with KRVTREE.")
  }
  if (size < headerBytes + 8) notTree(sprintf("it holds %.0f bytes, too few for a header", size))
  version <- uint32Value(bytes[9:12])
  if (version == 1) {
    notTree(paste("it is in format version 1, which carried no checksum; this package reads",
                  "versions 2 and 3 only: write the tree again with this version of",
                  "korvanthel-mpi"))
  }
  if (version != 2 && version != treeFileVersion) {
    notTree(sprintf("its format version is %.0f, this package reads versions 2 and %d", version,
                    treeFileVersion))
  }
  declared <- uint32Value(bytes[25:28]) + 2^32 * uint32Value(bytes[29:32])
  if (declared != size) {
    notTree(sprintf("it holds %.0f bytes, its header says %.0f: it was cut short or added to",
                    size, declared))
  }
  if (!identical(bytes[size - 7:0], .Call("Korvanthel_checksum", bytes[seq_len(size - 8)],
                                           PACKAGE = "Korvanthel"))) {
    notTree("its checksum does not match its content: the file is damaged")
  }
  flags <- uint32Value(bytes[13:16])
  if (flags >= 8) {
    notTree(sprintf(paste("its flags (0x%s) hold bits this package does not know; it knows",
                          "0x1 (zero-inflated), 0x2 (reordered), 0x4 (labels)"),
                    toupper(paste(rev(as.character(bytes[13:16])), collapse = ""))))
  }
  int32 <- function(from, count) {
    readBin(bytes[from + seq_len(4 * count)], "integer", count, size = 4L, endian = "little")
  }
  n <- int32(16, 1L)
  perItem <- int32(20, 1L)
  if (is.na(n) || n < 2L) notTree(sprintf("it claims %s items, at least 2 are needed", n))
  labelled <- flags >= 4
  # Version 3 puts the resolution before the merge table.
  before <- if (version >= 3) 8 else 0
  body <- before + 8 * (n - 1) + 8 * (n - 1) + 4 * n
  labelsSize <- size - 8 - headerBytes - body
  if (labelsSize < 0 || (!labelled && labelsSize > 0) || (labelled && labelsSize < n)) {
    notTree(sprintf("it holds %.0f bytes, which %d items%s cannot fill", size, n,
                    if (labelled) " and their labels" else ""))
  }
  resolution <- 0
  if (version >= 3) {
    resolution <- readBin(bytes[headerBytes + 1:8], "double", 1L, size = 8L, endian = "little")
    if (!is.finite(resolution) || resolution < 0) {
      notTree(sprintf("its resolution (%s) is not a finite number of at least 0",
                      format(resolution, digits = 17)))
    }
  }
  at <- headerBytes + before
  merge <- matrix(int32(at, 2L * (n - 1L)), ncol = 2L)
  at <- at + 8 * (n - 1)
  height <- readBin(bytes[at + seq_len(8 * (n - 1))], "double", n - 1L, size = 8L,
                    endian = "little")
  at <- at + 8 * (n - 1)
  order <- int32(at, n)
  labels <- NULL
  if (labelled) {
    labels <- parseLabels(bytes[headerBytes + body + seq_len(labelsSize)], n, notTree)
  }
  zi <- bitwAnd(as.integer(flags), 1L) != 0L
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
  # As lrclust() records it: only when it is not 0.
  tree$resolution <- resolution
  tree <- structure(tree, class = "hclust")
  fault <- treeFault(tree)
  if (!is.null(fault)) notTree(paste("the tree it holds", fault))
  tree
}

# n labels from their block, NA for the byte 0xFF alone; a fault goes to
# refuse().
parseLabels <- function(block, n, refuse) {
  ends <- which(block == as.raw(0L))
  if (length(ends) != n || ends[n] != length(block)) {
    refuse(sprintf("its labels are not %d strings each ended by a NUL byte", n))
  }
  starts <- c(1L, ends[-n] + 1L)
  missing <- ends - starts == 1L & block[starts] == as.raw(0xFF)
  labels <- readBin(block, "character", n)
  Encoding(labels) <- "UTF-8"
  bad <- which(!missing & !validUTF8(labels))
  if (length(bad)) refuse(sprintf("label %d is not valid UTF-8", bad[1L]))
  labels[missing] <- NA_character_
  labels
}

# A single file path.
checkPath <- function(path, name) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) {
    stop(sprintf("'%s' must be a single file path", name), call. = FALSE)
  }
}
