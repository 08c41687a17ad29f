# The containers of single-cell data as `x`: a SummarizedExperiment (a
# SingleCellExperiment included) or a Seurat object stands for the matrix of
# values it holds, taken as it is stored (a dgCMatrix stays sparse; nothing
# is copied). Its rows are the items, as for a matrix: the features (genes),
# whose names become the labels. The packages that define these classes are
# only suggested: an object of one of them cannot exist without them.

#' Containers of single-cell data
#'
#' [lrclust()], [lrcut()], [wardMixture()], [itemStats()],
#' [groupStats()] and [writeItems()] take, as `x`, a `SummarizedExperiment` (and so a
#' `SingleCellExperiment`) or a Seurat object in place of a matrix: they
#' read the matrix of values it holds, as they would that matrix, and give
#' the same results bit for bit.
#'
#' * For a `SummarizedExperiment`, `assay` names (or numbers) one of its
#'   assays, `"counts"` by default: `SummarizedExperiment::assay(x, assay)`.
#' * For a Seurat object, `assay` names the layer (the slot, in Seurat 4)
#'   of its default assay: `"counts"` by default, or `"data"` or
#'   `"scale.data"`. To use another of its assays, make it the default
#'   first (`SeuratObject::DefaultAssay(x) <- "ADT"`).
#'
#' The matrix is read as it is stored: a sparse one (`dgCMatrix`, as both
#' keep counts) is read without a dense copy, as under "Sparse matrices" in
#' [lrclust()], and one kept on disk (a `DelayedMatrix`, such as the assay of
#' `HDF5Array::loadHDF5SummarizedExperiment()`) a block at a time, as under
#' "Data larger than memory" there.
#'
#' @section Items are the rows:
#' As for a matrix, the items are the rows of the assay: the features
#' (genes), each with its values in every cell, and the row names become
#' the tree's labels. That is what the criterion is made for (genes grouped
#' by level, spread and detection rate; see "What the criterion sees" in
#' [lrclust()]). To cluster cells instead, pass the transposed matrix,
#' `Matrix::t(SingleCellExperiment::counts(sce))`, which stays sparse.
#'
#' @name singleCellContainers
#' @examples
#' if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
#'   set.seed(1)
#'   counts <- Matrix::rsparsematrix(40, 200, density = 0.2,
#'                                   rand.x = function(n) rpois(n, 3) + 1)
#'   dimnames(counts) <- list(paste0("gene", 1:40), paste0("cell", 1:200))
#'   sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
#'   tree <- lrclust(sce, threads = 2)
#'   identical(tree$merge, lrclust(counts, threads = 2)$merge)
#'   head(tree$labels)
#' }
NULL

# The matrix that x stands for: the chosen assay of a SummarizedExperiment,
# the chosen layer of a Seurat object's default assay, otherwise x itself.
asItemMatrix <- function(x, assay = "counts") {
  checkAssayName(assay)
  if (!isS4(x)) return(x)
  if (inherits(x, "SummarizedExperiment")) return(experimentAssay(x, assay))
  if (inherits(x, "Seurat")) return(seuratLayer(x, assay))
  x
}

checkAssayName <- function(assay) {
  if (!(is.character(assay) || is.numeric(assay)) || length(assay) != 1L || is.na(assay) ||
      (is.numeric(assay) && (!is.finite(assay) || assay != round(assay) || assay < 1))) {
    stop("'assay' must be a single name or a single whole number of at least 1", call. = FALSE)
  }
}

containerPackage <- function(package, cls) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("'x' of class \"%s\" needs the %s package, which is not installed", cls,
                 package), call. = FALSE)
  }
}

experimentAssay <- function(x, assay) {
  cls <- class(x)[1]
  containerPackage("SummarizedExperiment", cls)
  names <- SummarizedExperiment::assayNames(x)
  count <- length(SummarizedExperiment::assays(x, withDimnames = FALSE))
  known <- if (is.character(assay)) assay %in% names else assay <= count
  if (!known) {
    stop(sprintf("'assay' (%s) must name one of the assays of 'x' (%s)",
                 if (is.character(assay)) dQuote(assay, FALSE) else format(assay),
                 if (length(names)) paste(dQuote(names, FALSE), collapse = ", ")
                 else sprintf("%d without names", count)), call. = FALSE)
  }
  SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
}

seuratLayer <- function(x, layer, readers = seuratReaders()) {
  cls <- class(x)[1]
  containerPackage("SeuratObject", cls)
  # Listed only for a message: a failure to list them leaves it shorter.
  present <- function() tryCatch(readers$layers(x), error = function(e) character(0))
  if (!is.character(layer)) {
    stop(sprintf("'assay' must name a layer of the Seurat object's default assay%s",
                 layersPresent(present())), call. = FALSE)
  }
  failure <- NULL
  values <- tryCatch(readers$read(x, layer), error = function(e) {
    failure <<- conditionMessage(e)
    NULL
  })
  if (is.null(values) || !length(dim(values)) || any(dim(values) == 0L)) {
    stop(sprintf(paste0("'assay' (\"%s\") must name a layer of the default assay of 'x' ",
                        "that holds values%s%s"), layer, layersPresent(present()),
                 if (is.null(failure)) "" else sprintf(" (SeuratObject: %s)", failure)),
         call. = FALSE)
  }
  values
}

# How the installed SeuratObject lists the layers of the default assay
# that hold values, and reads one: SeuratObject 5 has layers, read with
# LayerData(); earlier versions have the slots counts, data and
# scale.data, read with GetAssayData(slot = ), an empty one standing for
# no values.
seuratReaders <- function() {
  exports <- getNamespaceExports("SeuratObject")
  get <- function(name) getExportedValue("SeuratObject", name)
  if ("LayerData" %in% exports) {
    list(layers = function(x) as.character(get("Layers")(x)),
         read = function(x, layer) get("LayerData")(x, layer = layer))
  } else {
    read <- function(x, layer) get("GetAssayData")(x, slot = layer)
    list(layers = function(x) {
      slots <- c("counts", "data", "scale.data")
      slots[vapply(slots, function(slot) all(dim(read(x, slot)) > 0L), logical(1))]
    }, read = read)
  }
}

# The layers that hold values, as the end of a message.
layersPresent <- function(layers) {
  if (!length(layers)) return("; it has none that holds values")
  sprintf("; its layers with values are %s", quotedList(layers, "and"))
}
