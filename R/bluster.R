#' The likelihood-ratio clustering in Bioconductor's clustering interface
#'
#' `LRClustParam()` makes a parameter object with which
#' `bluster::clusterRows(x, LRClustParam())` clusters the rows of `x` with
#' [lrclust()] and cuts the tree, so that the criterion drops into pipelines
#' built on \pkg{bluster} (and \pkg{scran}, which clusters through it). The
#' class extends \pkg{bluster}'s `HierarchicalParam`, whose tree-cut slots
#' and behaviour it shares with `bluster::HclustParam`.
#'
#' The rows of `x` are the items: for genes of a single-cell count table
#' pass the genes-by-cells matrix itself (any matrix of the Matrix package
#' is taken as [lrclust()] takes it: a `dgCMatrix` as it is, without a dense
#' copy), or the `SingleCellExperiment` or Seurat object, whose counts are
#' then clustered (see [singleCellContainers]); to cluster cells, pass the
#' transposed matrix, knowing that the criterion then sees each cell's
#' distribution of counts over the genes only (see [lrclust()], "What the
#' criterion sees").
#'
#' @section The cut:
#' As for \pkg{bluster}'s other hierarchical parameters, and with the
#' package's own cut beside them:
#' * with `cut.fun`, the clusters are `cut.fun(tree, ...)`, with `...` the
#'   elements of `cut.params`; it must return one cluster per row of `x`
#'   (a vector, a factor or a character vector), or `clusterRows()` stops;
#' * otherwise, with `cut.lrcut = TRUE`, the groups of `lrcut(tree, ...)`
#'   (as integers named like [stats::cutree()]'s): the number of groups
#'   chosen by [lrcut()]'s description length, from the tree and the
#'   statistics of its items that it keeps (`cut.params` may name
#'   `maxClusters`);
#' * otherwise, with `cut.dynamic = TRUE`,
#'   `unname(dynamicTreeCut::cutreeDynamic(tree, distM = tree$diss, ...))`
#'   (the \pkg{dynamicTreeCut} package must be installed), quiet unless
#'   `cut.params` sets its `verbose`, as `HclustParam` does;
#' * otherwise [stats::cutree()] with `cut.params`, which may name `k` or
#'   `h`. When it names neither, the tree is cut at half its height, as
#'   `HclustParam` does: into one cluster more than there are merges above
#'   half the largest height. On trees without inversions that is
#'   `cutree(tree, h = max(tree$height) / 2)`; it also works on trees with
#'   inversions, where `cutree(h = )` refuses (see [lrclust()]). Since
#'   heights grow with the size of the clusters merged, half the height
#'   tends to leave few clusters: give `k` when you know how many you want.
#'
#' With `full = TRUE`, `clusterRows()` returns the clusters and, as
#' `objects`, `dist` (the dissimilarities of the single items, as a `"dist"`
#' object) and `hclust` (the tree from [lrclust()], its `diss` included).
#'
#' @section Memory:
#' The tree carries only the dissimilarities that its cut and the result
#' need, in the smallest form that serves (see "Memory and threads" in
#' [lrclust()]): none for [stats::cutree()] and [lrcut()]; the \eqn{n \times n}{n x n}
#' matrix for the dynamic cut, whose `distM` it is; a `"dist"` object, half
#' the matrix, for `cut.fun` and with `full = TRUE`. In the last two cases
#' `tree$diss` is that `"dist"` object (`as.matrix()` makes the matrix).
#' With `full = TRUE` and the dynamic cut, `objects$dist` is made from the
#' matrix.
#'
#' @section Parameters:
#' Parameters can be read and changed with `param[["zi"]]` and
#' `param[["zi"]] <- FALSE`, as for \pkg{bluster}'s own classes; a change
#' is checked at once, and `clusterRows()` checks the parameters it is
#' given. `zi`, `reorder` and `cut.dynamic` must be single `TRUE` or
#' `FALSE` values. `metric` is the criterion itself, always
#' `"likelihood ratio"`: a parameter object with another metric is refused
#' rather than silently clustered by the likelihood ratio (for a distance
#' of your choice, use `bluster::HclustParam(metric = )`).
#'
#' The class is defined once \pkg{bluster} is loaded (`LRClustParam()`
#' loads it), so that \pkg{Korvanthel} alone loads without it;
#' `LRClustParam()` fails with a message when \pkg{bluster} is not
#' installed.
#'
#' @inheritParams lrclust
#' @param cut.fun `NULL` or a function that takes the tree as its first
#'   argument and returns one cluster per item.
#' @param cut.dynamic `TRUE` to cut with `dynamicTreeCut::cutreeDynamic()`
#'   when `cut.fun` is `NULL`.
#' @param cut.lrcut `TRUE` to cut with [lrcut()] when `cut.fun` is `NULL`
#'   (not with `cut.dynamic = TRUE`).
#' @param resolution As for [lrclust()]: `NULL` (the default) for 1 when
#'   every value of `x` is a count, 0 otherwise, or the width of the grid
#'   the values are rounded to.
#' @param threads As for [lrclust()]: `NULL` (the default) for the
#'   package's choice, or a whole number of at least 1.
#' @param cut.params A list of further arguments to the cut function, for
#'   example `list(k = 4)`.
#' @param x A numeric matrix-like object whose rows are the items: a matrix,
#'   data frame, matrix of the Matrix package, `SummarizedExperiment`
#'   (`SingleCellExperiment`) or Seurat object (their `"counts"`), or
#'   anything [as.matrix()] turns into a numeric matrix.
#' @param BLUSPARAM An `LRClustParam` object.
#' @param full `TRUE` to return the tree and dissimilarities as well.
#' @param object An `LRClustParam` object.
#' @return `LRClustParam()` returns an object of class `LRClustParam`, with
#'   slots `zi`, `reorder`, `resolution` and `threads` (`NA` for `NULL`),
#'   `cut.fun`, `cut.dynamic`, `cut.lrcut` and `cut.params` (and `metric`,
#'   always `"likelihood ratio"`).
#'
#'   `clusterRows()` returns a factor of the clusters of the rows of `x`, or
#'   with `full = TRUE` a list of `clusters` (that factor) and `objects` (a
#'   list of `dist` and `hclust`).
#' @seealso `bluster::clusterRows()`, `bluster::HclustParam()`
#' @examples
#' # Values are printed explicitly: inside if () { } only the last one would be.
#' if (requireNamespace("bluster", quietly = TRUE)) {
#'   # 60 genes of 60 cells: three levels of expression.
#'   set.seed(1)
#'   counts <- matrix(rnbinom(60 * 60, mu = rep(c(0.5, 4, 30), each = 20), size = 1.5),
#'                    nrow = 60, dimnames = list(paste0("gene", 1:60), NULL))
#'   param <- LRClustParam(cut.params = list(k = 3), threads = 2)
#'   print(param)
#'   modules <- bluster::clusterRows(counts, param)
#'   print(table(modules, level = rep(c("low", "mid", "high"), each = 20)))
#'
#'   out <- bluster::clusterRows(counts, param, full = TRUE)
#'   print(names(out$objects))
#'   print(class(out$objects$hclust$diss))
#'
#'   # The number of groups chosen by lrcut().
#'   chosen <- bluster::clusterRows(counts, LRClustParam(cut.lrcut = TRUE, threads = 2))
#'   print(table(chosen, level = rep(c("low", "mid", "high"), each = 20)))
#'
#'   # Parameters change as bluster's own do.
#'   param[["zi"]] <- FALSE
#'   print(param[["zi"]])
#' }
#' @usage
#' LRClustParam(zi = TRUE, reorder = FALSE, cut.fun = NULL, cut.dynamic = FALSE,
#'              cut.params = list(), resolution = NULL, threads = NULL,
#'              cut.lrcut = FALSE)
#'
#' \S4method{clusterRows}{ANY,LRClustParam}(x, BLUSPARAM, full = FALSE)
#'
#' \S4method{show}{LRClustParam}(object)
#' @name LRClustParam
#' @aliases LRClustParam-class clusterRows,ANY,LRClustParam-method
#'   show,LRClustParam-method
#' @export
LRClustParam <- function(zi = TRUE, reorder = FALSE, cut.fun = NULL, cut.dynamic = FALSE,
                         cut.params = list(), resolution = NULL, threads = NULL,
                         cut.lrcut = FALSE) {
  if (!requireNamespace("bluster", quietly = TRUE)) {
    stop("LRClustParam() needs the bluster package", call. = FALSE)
  }
  defineBlusterParam()
  checkFlag(zi, "zi")
  checkFlag(reorder, "reorder")
  checkFlag(cut.dynamic, "cut.dynamic")
  checkFlag(cut.lrcut, "cut.lrcut")
  if (!is.null(resolution)) checkResolution(resolution)
  threads <- checkThreads(threads)
  if (!is.null(cut.fun) && !is.function(cut.fun)) {
    stop("'cut.fun' must be NULL or a function", call. = FALSE)
  }
  if (!is.list(cut.params)) stop("'cut.params' must be a list", call. = FALSE)
  methods::new("LRClustParam", zi = zi, reorder = reorder, metric = "likelihood ratio",
               cut.fun = cut.fun, cut.dynamic = cut.dynamic, cut.params = cut.params,
               resolution = if (is.null(resolution)) NA_real_ else as.double(resolution),
               threads = if (is.null(threads)) NA_integer_ else threads,
               cut.lrcut = cut.lrcut)
}

# bluster is only suggested, and loading it takes seconds, so its class is
# extended only once bluster is loaded: when Korvanthel loads after it, or
# when it loads later (bluster's load hook, or LRClustParam() loading it).
# That can be after the namespace is sealed, so the class and its methods
# live in an environment of their own.
blusterDefinitions <- local({
  definitions <- new.env(parent = baseenv())
  assign(".packageName", "Korvanthel", envir = definitions)
  definitions
})

defineBlusterParam <- function(...) {
  if (exists(".__C__LRClustParam", envir = blusterDefinitions, inherits = FALSE)) {
    return(invisible(FALSE))
  }
  where <- blusterDefinitions
  methods::setClass("LRClustParam", contains = "HierarchicalParam",
                    slots = c(zi = "logical", reorder = "logical", resolution = "numeric",
                              threads = "numeric", cut.lrcut = "logical"),
                    prototype = list(resolution = NA_real_, threads = NA_integer_,
                                     cut.lrcut = FALSE),
                    validity = validParam, where = where)
  # bluster's own replacement sets the slot without a check.
  methods::setReplaceMethod("[[", "LRClustParam", function(x, i, j, ..., value) {
    methods::slot(x, i) <- value
    methods::validObject(x)
    x
  }, where = where)
  methods::setMethod(bluster::clusterRows, methods::signature("ANY", "LRClustParam"),
                     clusterRowsByLikelihood, where = where)
  methods::setMethod("show", "LRClustParam", function(object) {
    methods::callNextMethod()
    cat(sprintf("zi: %s\nreorder: %s\nresolution: %s\nthreads: %s\ncut.lrcut: %s\n",
                object@zi, object@reorder,
                if (is.na(object@resolution)) "from the values (1 for counts, else 0)"
                else format(object@resolution),
                if (is.na(object@threads)) "the package's choice" else format(object@threads),
                object@cut.lrcut))
  }, where = where)
  invisible(TRUE)
}

# The problems of a parameter object, or TRUE.
validParam <- function(object) {
  problems <- c(
    flagProblem(object@zi, "zi"),
    flagProblem(object@reorder, "reorder"),
    flagProblem(object@cut.dynamic, "cut.dynamic"),
    flagProblem(object@cut.lrcut, "cut.lrcut"),
    if (isTRUE(object@cut.dynamic) && isTRUE(object@cut.lrcut)) {
      "'cut.dynamic' and 'cut.lrcut' must not both be TRUE: they are two cuts"
    },
    # NA stands for NULL: the resolution from the values, the package's
    # threads.
    if (!is.numeric(object@resolution) || length(object@resolution) != 1L ||
        is.nan(object@resolution) ||
        (!is.na(object@resolution) && (!is.finite(object@resolution) || object@resolution < 0))) {
      "'resolution' must be NULL or a single finite number of at least 0 (1 for counts)"
    },
    if (!is.numeric(object@threads) || length(object@threads) != 1L ||
        is.nan(object@threads) ||
        (!is.na(object@threads) && (object@threads != round(object@threads) ||
                                    object@threads < 1 ||
                                    object@threads > .Machine$integer.max))) {
      "'threads' must be NULL or a single whole number of at least 1"
    },
    if (!identical(object@metric, "likelihood ratio")) {
      paste("'metric' must be \"likelihood ratio\", the criterion of lrclust(), which no",
            "other metric replaces (bluster::HclustParam() clusters by other distances)")
    }
  )
  if (length(problems)) problems else TRUE
}

flagProblem <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    sprintf("'%s' must be a single TRUE or FALSE", name)
  }
}

clusterRowsByLikelihood <- function(x, BLUSPARAM, full = FALSE) {
  methods::validObject(BLUSPARAM)
  checkFlag(full, "full")
  x <- asItemMatrix(x)
  # A matrix of the Matrix package is read as it is, a DelayedArray one (on
  # disk, say) a block at a time: neither is made a dense matrix.
  if (!is.matrix(x) && !is.data.frame(x) &&
      !(isS4(x) && (methods::is(x, "Matrix") || methods::is(x, "DelayedArray")))) {
    x <- as.matrix(x)
  }
  dynamic <- is.null(BLUSPARAM@cut.fun) && BLUSPARAM@cut.dynamic
  byLrcut <- is.null(BLUSPARAM@cut.fun) && BLUSPARAM@cut.lrcut
  diss <- if (dynamic) "matrix" else if (full || !is.null(BLUSPARAM@cut.fun)) "dist" else "none"
  tree <- lrclust(x, zi = BLUSPARAM@zi, reorder = BLUSPARAM@reorder, diss = diss,
                  resolution = if (!is.na(BLUSPARAM@resolution)) BLUSPARAM@resolution,
                  threads = if (!is.na(BLUSPARAM@threads)) BLUSPARAM@threads)
  clusters <- if (byLrcut) {
    # Named by the items, as cutree() names its groups.
    cut <- do.call(lrcut, c(list(tree), BLUSPARAM@cut.params))
    stats::setNames(as.integer(cut), names(cut))
  } else {
    cutTree(tree, BLUSPARAM@cut.fun, dynamic, BLUSPARAM@cut.params)
  }
  items <- length(tree$order)
  if (!is.atomic(clusters) || length(clusters) != items || !is.null(dim(clusters))) {
    stop(sprintf("'cut.fun' must return one cluster per row of 'x' (%d), not %s", items,
                 if (is.atomic(clusters) && is.null(dim(clusters))) {
                   sprintf("%d value%s", length(clusters), if (length(clusters) == 1) "" else "s")
                 } else classDescription(clusters)), call. = FALSE)
  }
  clusters <- factor(clusters)
  if (!full) return(clusters)
  dist <- if (diss == "dist") tree$diss else stats::as.dist(tree$diss)
  list(clusters = clusters, objects = list(dist = dist, hclust = tree))
}

cutTree <- function(tree, cutFun, dynamic, params) {
  checkTree(tree)
  if (!is.null(cutFun)) return(do.call(cutFun, c(list(tree), params)))
  if (dynamic) {
    if (!requireNamespace("dynamicTreeCut", quietly = TRUE)) {
      stop("'cut.dynamic = TRUE' needs the dynamicTreeCut package", call. = FALSE)
    }
    # Quiet and without names, as bluster's own parameters cut.
    if (is.null(params$verbose)) params$verbose <- 0
    return(unname(do.call(dynamicTreeCut::cutreeDynamic,
                          c(list(tree, distM = tree$diss), params))))
  }
  if (is.null(params$k) && is.null(params$h)) {
    # cutree(h = half the height), in a form that trees with inversions take.
    params$k <- 1L + sum(tree$height > max(tree$height) / 2)
  }
  do.call(stats::cutree, c(list(tree), params))
}
