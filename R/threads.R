# The number of threads a call runs on.

# NULL (the option "Korvanthel.threads", else every core the process may
# use) or a whole number of at least 1.
checkThreads <- function(threads) {
  if (is.null(threads)) threads <- getOption("Korvanthel.threads")
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .Machine$integer.max) {
    stop("'threads' must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(threads)
}
