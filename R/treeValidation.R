# The check every function that takes a tree runs first (the native
# validateTree, src/core/treeValidation.h): the merge table a valid one in
# R's convention, the heights finite and not negative, the order a
# permutation, the labels and perItem, when present, of the right length
# and range. `what` is how the message names the tree.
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
  if (is.null(fault)) return(NULL)
  field <- fault[1L]
  sprintf("has %s: %s", if (field == "merge") "a corrupt merge table" else {
    sprintf("a corrupt '%s'", field)
  }, fault[2L])
}
