# Matrices of the Matrix package, one item per row. Sparse ones reach the
# native code as their slots, which it checks and sums row by row in one
# pass over the stored entries: no dense copy is made, and a matrix of more
# than 2^31 cells is clustered as long as its entries fit. Classes the native
# code cannot read are converted by the Matrix package first (after the
# memory check), dense ones to a base matrix.

# The classes read as they are, by their layout: compressed columns or rows
# of doubles, logicals or a pattern (no values: every stored entry is 1).
readableLayouts <- c(dgCMatrix = "columns", lgCMatrix = "columns", ngCMatrix = "columns",
                     dgRMatrix = "rows", lgRMatrix = "rows", ngRMatrix = "rows")

# The readable class that x is or extends, or NULL. The class itself is
# looked at first: inherits() may have to load the Matrix namespace.
readableClass <- function(x) {
  cls <- class(x)[1]
  if (cls %in% names(readableLayouts)) return(cls)
  for (readable in names(readableLayouts)) if (inherits(x, readable)) return(readable)
  NULL
}

# itemBlocks() for an S4 object.
matrixPackageItems <- function(x, perItem, fits) {
  cls <- class(x)[1]
  readable <- readableClass(x)
  if (is.null(readable) && !inherits(x, "Matrix")) {
    stop(sprintf("'x' of class \"%s\" cannot be clustered: %s", cls,
                 "it is not a matrix of the Matrix package"), call. = FALSE)
  }
  shape <- matrixShape(x, cls)
  checkColumns(shape[2], perItem)
  if (is.null(readable)) needMatrixPackage(cls)
  if (is.null(readable) && methods::is(x, "denseMatrix")) {
    fits(shape[1], shape[2], "dense")
    return(itemBlocks(methods::as(x, "matrix"), perItem, fits))
  }
  fits(shape[1], shape[2], "sparse")
  if (is.null(readable)) x <- generalSparse(x, cls)
  if (methods::.hasSlot(x, "x") && (is.double(x@x) || is.logical(x@x))) {
    bounds <- valueBounds(x@x)
    checkFinite(bounds)
    checkMagnitude(bounds, as.numeric(shape[1]) * shape[2])
  }
  checkItemCount(shape[1])
  list(values = sparseSlots(x), dim = shape[1], perItem = shape[2], labels = x@Dimnames[[1]],
       layout = "sparse")
}

# Rows and columns from the Dim slot, which every Matrix object has.
matrixShape <- function(x, cls) {
  shape <- if (methods::.hasSlot(x, "Dim")) x@Dim
  if (!is.integer(shape) || length(shape) != 2L || anyNA(shape) || any(shape < 0L)) {
    stop(sprintf("'x' is not a valid %s: %s", cls,
                 "'Dim' must hold two counts, the numbers of rows and columns"), call. = FALSE)
  }
  shape
}

needMatrixPackage <- function(cls) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop(sprintf("'x' of class \"%s\" needs the Matrix package, which is not installed", cls),
         call. = FALSE)
  }
}

# A sparse matrix of any other class as a general one of a readable class:
# symmetric and triangular matrices filled in, triplets (whose duplicates
# add up) compressed, other kinds of values as doubles. The Matrix package
# checks the slots first, so that its conversion reads only what is there.
generalSparse <- function(x, cls) {
  cannot <- sprintf("'x' of class \"%s\" cannot be clustered: %s", cls,
                    "the Matrix package does not turn it into a numeric sparse matrix")
  if (!methods::is(x, "sparseMatrix")) stop(cannot, call. = FALSE)
  valid <- methods::validObject(x, test = TRUE)
  if (!isTRUE(valid)) {
    stop(sprintf("'x' is not a valid %s: %s", cls, paste(valid, collapse = "; ")), call. = FALSE)
  }
  convert <- function(from, to) tryCatch(methods::as(from, to), error = function(e) NULL)
  general <- convert(convert(x, "CsparseMatrix"), "generalMatrix")
  if (!is.null(general) && is.null(readableClass(general))) general <- convert(general, "dMatrix")
  if (is.null(general) || is.null(readableClass(general))) stop(cannot, call. = FALSE)
  general
}

# The slots as the native code takes them (src/exports.cpp: sparseView()).
# The vectors are R's own: nothing is copied.
sparseSlots <- function(x) {
  readable <- readableClass(x)
  layout <- readableLayouts[[readable]]
  list(class = class(x)[1], layout = layout, Dim = x@Dim, p = x@p,
       index = if (layout == "columns") x@i else x@j,
       x = if (methods::.hasSlot(x, "x")) x@x)
}
