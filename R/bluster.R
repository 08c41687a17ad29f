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
#' pass the genes-by-cells matrix itself (a `dgCMatrix` is taken as it is);
#' to cluster cells, pass its transpose, knowing that the criterion then
#' sees each cell's distribution of counts over the genes only (see
#' [lrclust()], "What the criterion sees").
#'
#' @section The cut:
#' As for \pkg{bluster}'s other hierarchical parameters:
#' * with `cut.fun`, the clusters are `cut.fun(tree, ...)`, with `...` the
#'   elements of `cut.params`;
#' * otherwise, with `cut.dynamic = TRUE`,
#'   `dynamicTreeCut::cutreeDynamic(tree, distM = tree$diss, ...)` (the
#'   \pkg{dynamicTreeCut} package must be installed);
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
#' Parameters can be read and changed with `param[["zi"]]` and
#' `param[["zi"]] <- FALSE`, as for \pkg{bluster}'s own classes.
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
#' @param cut.params A list of further arguments to the cut function, for
#'   example `list(k = 4)`.
#' @param x A numeric matrix-like object whose rows are the items: a matrix,
#'   data frame or `dgCMatrix`, or anything [as.matrix()] turns into a
#'   numeric matrix.
#' @param BLUSPARAM An `LRClustParam` object.
#' @param full `TRUE` to return the tree and dissimilarities as well.
#' @param object An `LRClustParam` object.
#' @return `LRClustParam()` returns an object of class `LRClustParam`, with
#'   slots `zi`, `reorder`, `resolution`, `cut.fun`, `cut.dynamic` and `cut.params`
#'   (and `metric`, always `"likelihood ratio"`).
#'
#'   `clusterRows()` returns a factor of the clusters of the rows of `x`, or
#'   with `full = TRUE` a list of `clusters` (that factor) and `objects` (a
#'   list of `dist` and `hclust`).
#' @seealso `bluster::clusterRows()`, `bluster::HclustParam()`
#' @examples
#' if (requireNamespace("bluster", quietly = TRUE)) {
#'   # 60 genes of 60 cells: three levels of expression.
#'   set.seed(1)
#'   counts <- matrix(rnbinom(60 * 60, mu = rep(c(0.5, 4, 30), each = 20), size = 1.5),
#'                    nrow = 60, dimnames = list(paste0("gene", 1:60), NULL))
#'   param <- LRClustParam(cut.params = list(k = 3))
#'   param
#'   modules <- bluster::clusterRows(counts, param)
#'   table(modules, rep(c("low", "mid", "high"), each = 20))
#'
#'   out <- bluster::clusterRows(counts, param, full = TRUE)
#'   names(out$objects)
#'   param[["zi"]] <- FALSE
#' }
#' @usage
#' LRClustParam(zi = TRUE, reorder = FALSE, cut.fun = NULL, cut.dynamic = FALSE,
#'              cut.params = list(), resolution = 0)
#'
#' \S4method{clusterRows}{ANY,LRClustParam}(x, BLUSPARAM, full = FALSE)
#'
#' \S4method{show}{LRClustParam}(object)
#' @name LRClustParam
#' @aliases LRClustParam-class clusterRows,ANY,LRClustParam-method
#'   show,LRClustParam-method
#' @export
LRClustParam <- function(zi = TRUE, reorder = FALSE, cut.fun = NULL, cut.dynamic = FALSE,
                         cut.params = list(), resolution = 0) {
  if (!requireNamespace("bluster", quietly = TRUE)) {
    stop("LRClustParam() needs the bluster package", call. = FALSE)
  }
  defineBlusterParam()
  checkFlag(zi, "zi")
  checkFlag(reorder, "reorder")
  checkFlag(cut.dynamic, "cut.dynamic")
  checkResolution(resolution)
  if (!is.null(cut.fun) && !is.function(cut.fun)) {
    stop("'cut.fun' must be NULL or a function", call. = FALSE)
  }
  if (!is.list(cut.params)) stop("'cut.params' must be a list", call. = FALSE)
  methods::new("LRClustParam", zi = zi, reorder = reorder, metric = "likelihood ratio",
               cut.fun = cut.fun, cut.dynamic = cut.dynamic, cut.params = cut.params,
               resolution = as.double(resolution))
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
                    slots = c(zi = "logical", reorder = "logical", resolution = "numeric"),
                    prototype = list(resolution = 0), where = where)
  methods::setMethod(bluster::clusterRows, methods::signature("ANY", "LRClustParam"),
                     clusterRowsByLikelihood, where = where)
  methods::setMethod("show", "LRClustParam", function(object) {
    methods::callNextMethod()
    cat(sprintf("zi: %s\nreorder: %s\nresolution: %s\n", object@zi, object@reorder,
                format(object@resolution)))
  }, where = where)
  invisible(TRUE)
}

clusterRowsByLikelihood <- function(x, BLUSPARAM, full = FALSE) {
  if (!inherits(x, "dgCMatrix") && !is.matrix(x) && !is.data.frame(x)) x <- as.matrix(x)
  tree <- lrclust(x, zi = BLUSPARAM@zi, reorder = BLUSPARAM@reorder,
                  resolution = BLUSPARAM@resolution)
  clusters <- factor(cutTree(tree, BLUSPARAM@cut.fun, BLUSPARAM@cut.dynamic, BLUSPARAM@cut.params))
  if (!full) return(clusters)
  list(clusters = clusters, objects = list(dist = stats::as.dist(tree$diss), hclust = tree))
}

cutTree <- function(tree, cutFun, dynamic, params) {
  if (!is.null(cutFun)) return(do.call(cutFun, c(list(tree), params)))
  if (dynamic) {
    if (!requireNamespace("dynamicTreeCut", quietly = TRUE)) {
      stop("'cut.dynamic = TRUE' needs the dynamicTreeCut package", call. = FALSE)
    }
    return(do.call(dynamicTreeCut::cutreeDynamic,
                   c(list(tree, distM = unname(tree$diss)), params)))
  }
  if (is.null(params$k) && is.null(params$h)) {
    # cutree(h = half the height), in a form that trees with inversions take.
    params$k <- 1L + sum(tree$height > max(tree$height) / 2)
  }
  do.call(stats::cutree, c(list(tree), params))
}
