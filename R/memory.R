# The memory a clustering needs, checked before it starts, and the message
# when it runs out.

# The fits() of itemBlocks() for a clustering ("lrclust") or a Ward mixture
# ("ward"): stops with the package's message when the items need more memory
# than the process can obtain.
# what: "lrclust" (or "lrclust:<form of diss>") or "ward"; threads as
# checkThreads() gives it.
fitsInMemory <- function(what, nClusters = 1L, threads = NULL) {
  function(dim, perItem, layout) {
    bytes <- memoryFigures(what, dim, perItem, layout, nClusters, threads)
    if (bytes[1] > bytes[2]) {
      stop(memoryMessage(dim, bytes, cheaperForm(what, dim, perItem, layout, threads)),
           call. = FALSE)
    }
  }
}

# For a clustering that returns its dissimilarities, what the same one
# without them needs: c(needed, obtainable), or NULL.
cheaperForm <- function(what, dim, perItem, layout, threads) {
  if (!what %in% c("lrclust", "lrclust:matrix", "lrclust:dist")) return(NULL)
  memoryFigures("lrclust:none", dim, perItem, layout, 1L, threads)
}

# Condition handler: a failure for lack of memory becomes the same message,
# or, when the probe still sees room for the whole clustering (memory taken
# by others meanwhile, a limit it cannot see), one that does not claim the
# clustering needs more than is available.
memoryError <- function(what, items, nClusters = 1L, threads = NULL) {
  function(e) {
    bytes <- memoryFigures(what, items$dim, items$perItem, items$layout, nClusters, threads)
    if (bytes[1] > bytes[2]) {
      stop(memoryMessage(items$dim, bytes, cheaperForm(what, items$dim, items$perItem,
                                                       items$layout, threads)), call. = FALSE)
    }
    stop(sprintf(paste("clustering %.0f items ran out of memory: the system refused an",
                       "allocation, although the clustering needs about %s and more seemed",
                       "free; other programs may have taken it, or a limit applies that",
                       "the check cannot see"),
                 as.numeric(items$dim), formatBytes(bytes[1])), call. = FALSE)
  }
}

# c(needed, obtainable) in bytes, asked of the native memory check, so that
# the figures quoted are those it compares.
memoryFigures <- function(what, dim, perItem, layout, nClusters, threads = NULL) {
  # Items read in blocks are clustered from their sums, as sparse ones are.
  if (layout == "delayed") layout <- "sparse"
  .Call("Korvanthel_memory", what, as.double(dim), as.double(perItem), as.integer(nClusters),
        layout, threads, PACKAGE = "Korvanthel")
}

# cheaper: the figures of the clustering without dissimilarities, for one
# that returns them, or NULL.
memoryMessage <- function(dim, bytes, cheaper = NULL) {
  message <- sprintf(paste("clustering %.0f items needs about %s of memory, more than this",
                           "machine can give (%s available)"),
                     as.numeric(dim), formatBytes(bytes[1]), formatBytes(bytes[2]))
  if (is.null(cheaper)) return(message)
  sprintf("%s; without the dissimilarities, diss = \"none\" needs about %s%s", message,
          formatBytes(cheaper[1]), if (cheaper[1] > cheaper[2]) ", also more" else "")
}

formatBytes <- function(bytes) {
  if (!(bytes > 0)) return("0 bytes")
  units <- c("bytes", "KB", "MB", "GB", "TB")
  power <- min(max(floor(log(bytes, 1024)), 0), length(units) - 1)
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}
