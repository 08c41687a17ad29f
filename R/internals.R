# The codes both sides agree on: the names by which the native glue
# (src/r/exports.cpp: criterionNamed() and leafOrderNamed()) knows the
# criterion and the leaf order that lrclust() and wardMixture() ask for.
criterionName <- function(zi) if (zi) "zero-inflated" else "gaussian"
leafOrderName <- function(reorder) if (reorder) "reordered" else "merges"
