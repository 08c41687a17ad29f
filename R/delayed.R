# Matrices of the DelayedArray package (an HDF5 file's through HDF5Array,
# say), one item per row: read a block at a time through DelayedArray's
# block processing and never whole. What the criterion sees of an item is
# four sums, so the clustering is handed those alone, as for a sparse
# matrix. An item's sums are a sequence of additions over its values in
# column order, which a block does not interrupt: each block carries the
# sums of its rows on over its columns (src/r/blockExports.cpp), so that
# blocks of whole rows or of parts of rows give the sums of the matrix in
# memory bit for bit. Memory: one block (DelayedArray::getAutoBlockSize())
# and a few numbers per item.

# itemBlocks() for a DelayedArray x: the items' sums, as the native code
# takes them in place of values (layout "delayed"), and x itself as
# `source`, from which the few values read again are read.
delayedItems <- function(x, perItem, fits) {
  shape <- dim(x)
  if (length(shape) != 2L) {
    stop(sprintf("'x' of class \"%s\" must have two dimensions (items by values), not %d",
                 class(x)[1], length(shape)), call. = FALSE)
  }
  if (!(DelayedArray::type(x) %in% c("double", "integer", "logical"))) {
    stop(sprintf("'x' of class \"%s\" must hold numbers, not values of type \"%s\"",
                 class(x)[1], DelayedArray::type(x)), call. = FALSE)
  }
  checkColumns(shape[2], perItem)
  fits(shape[1], shape[2], "delayed")
  checkItemCount(shape[1])
  sums <- delayedSums(x)
  list(values = sums[c("count", "nonZero", "sum", "sumOfSquares")], source = x,
       dim = as.integer(shape[1]), perItem = as.integer(shape[2]), labels = rownames(x),
       layout = "delayed", allCounts = sums$allCounts)
}

# The blocks of x in the order they are read: DelayedArray's automatic grid
# (its blocks fitted to the chunks of the file), whose blocks of a matrix
# run down the rows before they move to the next columns, so that every
# row's blocks come in the order of its columns. `rows` holds each block's
# rows, checked here to continue, each, where the row's last block ended.
delayedGrid <- function(x) {
  grid <- DelayedArray::defaultAutoGrid(x)
  blocks <- length(grid)
  rows <- vector("list", blocks)
  filled <- integer(nrow(x))
  for (b in seq_len(blocks)) {
    viewport <- grid[[b]]
    from <- DelayedArray::start(viewport)
    to <- DelayedArray::end(viewport)
    at <- seq.int(from[1], to[1])
    if (any(filled[at] != from[2] - 1L)) {
      stop("the blocks of 'x' do not come in the order of its columns", call. = FALSE)
    }
    filled[at] <- to[2]
    rows[[b]] <- at
  }
  list(grid = grid, rows = rows)
}

# The sums of the rows of x (as itemSums() gives them), its values checked
# as itemBlocks() checks those of a matrix: a value that is not finite stops
# the reading at its block, one too large once all are read (so that, as
# for a matrix, the former is reported when both occur). `allCounts` tells
# whether every value is a count (see detectResolution()), found on the
# same reading.
delayedSums <- function(x) {
  n <- nrow(x)
  largest <- 0
  nonZero <- integer(n)
  sum <- numeric(n)
  sumOfSquares <- numeric(n)
  allCounts <- TRUE
  blocks <- delayedGrid(x)
  for (b in seq_along(blocks$rows)) {
    block <- DelayedArray::read_block(x, blocks$grid[[b]])
    bounds <- valueBounds(block)
    checkFinite(bounds)
    if (allCounts) allCounts <- .Call("Korvanthel_allCounts", block, PACKAGE = "Korvanthel")
    largest <- max(largest, abs(bounds))
    rows <- blocks$rows[[b]]
    after <- .Call("Korvanthel_blockSums", block,
                   list(nonZero = nonZero[rows], sum = sum[rows],
                        sumOfSquares = sumOfSquares[rows]), PACKAGE = "Korvanthel")
    nonZero[rows] <- after$nonZero
    sum[rows] <- after$sum
    sumOfSquares[rows] <- after$sumOfSquares
    # Let go of the block before the next is read: two would be held.
    block <- NULL
  }
  checkMagnitude(largest, as.numeric(n) * ncol(x))
  list(count = rep.int(as.integer(ncol(x)), n), nonZero = nonZero, sum = sum,
       sumOfSquares = sumOfSquares, allCounts = allCounts)
}

# itemShape() of the rows of x for the given means, read block by block.
delayedShape <- function(x, mean) {
  n <- nrow(x)
  shape <- list(squares = numeric(n), cubes = numeric(n), fourthPowers = numeric(n),
                differs = logical(n), first = numeric(n), seen = logical(n))
  blocks <- delayedGrid(x)
  for (b in seq_along(blocks$rows)) {
    block <- DelayedArray::read_block(x, blocks$grid[[b]])
    rows <- blocks$rows[[b]]
    after <- .Call("Korvanthel_blockShape", block, as.double(mean[rows]),
                   lapply(shape, `[`, rows), PACKAGE = "Korvanthel")
    for (part in names(shape)) shape[[part]][rows] <- after[[part]]
    block <- NULL
  }
  shape[c("squares", "cubes", "fourthPowers", "differs")]
}

# The two-pass variances of the items `near` of delayed items (see
# denseTwoPass()), their rows alone read again, no more of them at a time
# than a block holds.
delayedTwoPass <- function(items, near, k, mean, zerosApart) {
  perItem <- items$perItem
  perRead <- max(1L, floor(DelayedArray::getAutoBlockLength("double") / perItem))
  var <- numeric(length(near))
  for (from in seq.int(1L, length(near), by = perRead)) {
    at <- seq.int(from, min(from + perRead - 1L, length(near)))
    rows <- near[at]
    values <- as.matrix(items$source[rows, , drop = FALSE])
    storage.mode(values) <- "double"
    dense <- list(values = as.vector(t(values)), perItem = perItem)
    var[at] <- denseTwoPass(dense, seq_along(rows), k[rows], mean[rows], zerosApart)
  }
  var
}
