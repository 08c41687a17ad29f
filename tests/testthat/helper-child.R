# Child R processes for the tests that interrupt a run or limit its memory.
# Nothing here sleeps for a set time: a test waits for the event it needs
# (a line printed, a bar drawn) until a deadline generous enough for a slow
# or busy machine.

rscriptPath <- function() file.path(R.home("bin"), "Rscript")

# A child running the R code `lines`, its standard output and error piped
# and collected as they come into the environment it returns (out, err,
# child).
startChild <- function(lines) {
  needPackage("processx")
  script <- tempfile(fileext = ".R")
  writeLines(lines, script)
  streams <- new.env()
  streams$child <- processx::process$new(rscriptPath(), script, stdout = "|", stderr = "|")
  streams$out <- ""
  streams$err <- ""
  streams
}

# Collects what the child wrote within the next `milliseconds`, returning as
# soon as anything comes.
collect <- function(streams, milliseconds = 10) {
  streams$child$poll_io(milliseconds)
  streams$out <- paste0(streams$out, streams$child$read_output())
  streams$err <- paste0(streams$err, streams$child$read_error())
  invisible(streams)
}

# Waits until seen(streams) is TRUE, the child ends or `seconds` pass;
# returns whether seen() held.
waitFor <- function(streams, seen, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    if (seen(streams)) return(TRUE)
    if (!streams$child$is_alive() || Sys.time() > deadline) break
    collect(streams)
  }
  # Whatever was written just before the end.
  collect(streams, 0)
  seen(streams)
}

# The percentages the progress bar has shown on standard error so far.
barPercents <- function(err) {
  as.numeric(regmatches(err, gregexpr("[0-9]+(?=% )", err, perl = TRUE))[[1]])
}

# Runs the R code `lines` in a child whose address space is limited to
# `kB` kilobytes (RLIMIT_AS, set by the shell before R starts): what
# memory the clustering may count on is then the child's limit, whatever
# the machine has. Returns the lines of standard output and error.
inLimitedChild <- function(lines, kB) {
  script <- tempfile(fileext = ".R")
  writeLines(lines, script)
  command <- sprintf("ulimit -v %d && exec %s %s 2>&1", as.integer(kB), shQuote(rscriptPath()),
                     shQuote(script))
  suppressWarnings(system(command, intern = TRUE))
}
