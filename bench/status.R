# Resident size and its peak, in bytes, from one reading of
# /proc/self/status. The benchmarks paste this into the code of the child
# processes they measure (see benchSource()).
memory <- function() {
  s <- readLines("/proc/self/status")
  field <- function(name) {
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[grep(paste0("^", name, ":"), s)])) * 1024
  }
  c(rss = field("VmRSS"), peak = field("VmHWM"))
}
