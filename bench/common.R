# Shared by the R benchmarks: the data, and the code the child processes
# run it with. Sourced with the benchmark's directory as `benchDir`.

suppressPackageStartupMessages({
  library(Korvanthel)
  library(fastcluster)
})

# The same code builds the data in the benchmark and in its child processes:
# n items of 20 negative-binomial counts (size 0.5, mean 2), fixed seed.
dataCode <- "
items <- function(n) {
  set.seed(20240611)
  matrix(as.double(rnbinom(n * 20L, size = 0.5, mu = 2)), nrow = n, ncol = 20L)
}"
eval(parse(text = dataCode))

# The start of a child process's code: the package, and memory() giving its
# resident size and peak in bytes from one reading of its status file.
childMemoryCode <- '
suppressPackageStartupMessages(library(Korvanthel))
# Resident size and its peak, in bytes, from one reading of the status file.
memory <- function() {
  s <- readLines("/proc/self/status")
  field <- function(name) {
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grep(paste0("^", name, ":"), s)])) * 1024
  }
  c(rss = field("VmRSS"), peak = field("VmHWM"))
}
'
