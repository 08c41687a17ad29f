# The number of threads a call runs on.

# NULL or a whole number of at least 1. The native code's thread policy
# (src/core/threadPolicy.h) decides the count from it, from the option
# "Korvanthel.threads" for NULL, and from what the process may use.
checkThreads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != round(threads) || threads < 1 || threads > .Machine$integer.max) {
    stop("'threads' must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(threads)
}
