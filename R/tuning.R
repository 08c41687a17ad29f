# How finely the native loops cut their work for the threads, for the tests
# only: the option Korvanthel.tuning, NULL or a named vector of whole numbers
# from 0 to .Machine$integer.max, named after fields of LoopTuning
# (src/core/loops/loopTuning.h); fields not named keep their defaults. Every
# tuning gives the same tree: the tests cut finely so that small inputs take
# the paths of large ones. Returns what lrclust() hands the native code.
loopTuning <- function() {
  tuning <- getOption("Korvanthel.tuning")
  if (is.null(tuning)) return(NULL)
  fields <- c("minSlotsPerBlock", "fillTaskEntries", "teamRescanFrom", "rescanColumns",
              "statisticsIndex")
  if (!is.numeric(tuning) || is.null(names(tuning)) || !all(names(tuning) %in% fields) ||
      anyDuplicated(names(tuning)) > 0L || anyNA(tuning) || any(tuning < 0) ||
      any(tuning > .Machine$integer.max) || any(tuning != round(tuning))) {
    stop("option 'Korvanthel.tuning' must be NULL or a vector of whole numbers of at least 0, ",
         "named among ", paste0("'", fields, "'", collapse = ", "), call. = FALSE)
  }
  out <- as.integer(tuning)
  names(out) <- names(tuning)
  out
}
