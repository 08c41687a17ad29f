# R's package policies allow tests two threads.
options(Korvanthel.threads = 2L)
# The entry point takes its thread count from the environment.
Sys.setenv(OMP_THREAD_LIMIT = "2")
