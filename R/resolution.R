# The default resolution of lrclust(): the grid of counts when the values
# are counts, none otherwise.

# 1 when every value of the items (as itemBlocks() lays them out) is a
# finite whole number of at least 0, else 0. A sparse matrix's unstored
# entries are zeros, and a pattern matrix stores only ones: only the stored
# values are read, before the native code checks the other slots.
detectResolution <- function(items) {
  # Blocks read from disk were tested as they were read.
  if (items$layout == "delayed") return(if (isTRUE(items$allCounts)) 1 else 0)
  values <- if (items$layout == "sparse") items$values$x else items$values
  if (is.null(values)) return(1)
  # Slots of another type are no counts; the native code refuses them.
  if (!(is.double(values) || is.integer(values) || is.logical(values))) return(0)
  if (.Call("Korvanthel_allCounts", values, PACKAGE = "Korvanthel")) 1 else 0
}
