# The check every function that takes a tree runs first (the native
# validateTree, src/core/treeValidation.h): the merge table a valid one in
# R's convention, the heights finite and not negative, the order a
# permutation, the labels and perItem, when present, of the right length
# and range; then the item statistics lrclust() keeps, when present. `what` is how the message names the tree.
checkTree <- function(tree, what = "'tree'") {
  if (!inherits(tree, "hclust") || !is.list(tree)) {
    stop(sprintf("%s must be an object of class \"hclust\"", what), call. = FALSE)
  }
  fault <- treeFault(tree)
  if (!is.null(fault)) stop(paste(what, fault), call. = FALSE)
  invisible(tree)
}

# NULL for a sound tree, else the fault in words that follow the tree's name.
treeFault <- function(tree) {
  fault <- .Call("Korvanthel_treeFault", tree[["merge"]], tree[["height"]], tree[["order"]],
                 tree[["labels"]], tree[["perItem"]], PACKAGE = "Korvanthel")
  if (is.null(fault)) return(itemSumsFault(tree[["itemSums"]], length(tree[["height"]]) + 1L,
                                           tree[["perItem"]]))
  field <- fault[1L]
  sprintf("has %s: %s", if (field == "merge") "a corrupt merge table" else {
    sprintf("a corrupt '%s'", field)
  }, fault[2L])
}

# NULL for no item statistics or sound ones (itemSummary(), R/cutData.R),
# else the fault: a list of the fields, one entry per item each, with counts
# within 0 .. perItem, finite sums, sums of even powers not negative and no
# NA. Checked in R: the native check reads what every hclust tree holds.
itemSumsFault <- function(sums, n, perItem) {
  if (is.null(sums)) return(NULL)
  fault <- function(why) sprintf("has a corrupt 'itemSums': %s", why)
  if (!is.list(sums) || !all(summaryFields %in% names(sums))) {
    return(fault(sprintf("it must be a list of %s", paste(summaryFields, collapse = ", "))))
  }
  for (field in summaryFields) {
    v <- sums[[field]]
    type <- if (field %in% summaryCounts) "integer" else if (field == "differs") "logical" else "double"
    if (typeof(v) != type || length(v) != n) {
      return(fault(sprintf("'%s' must be %d %s values, one per item", field, n, type)))
    }
    if (anyNA(v) || (type == "double" && !all(is.finite(v)))) {
      return(fault(sprintf("'%s' must %s", field, if (type == "double") "be finite" else "not be NA")))
    }
  }
  count <- if (is.null(perItem)) max(sums$count) else perItem
  if (any(sums$count != count) || any(sums$nonZero < 0L) || any(sums$nonZero > sums$count)) {
    return(fault(paste("'count' must be each item's number of values and 'nonZero'",
                       "between 0 and it")))
  }
  even <- c("sumOfSquares", "squares", "fourthPowers")
  negative <- even[vapply(even, function(field) any(sums[[field]] < 0), logical(1))]
  if (length(negative)) return(fault(sprintf("'%s' must not be negative", negative[1])))
  NULL
}
