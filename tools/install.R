# Installs the R packages named on the command line into the user's library,
# from the repositories R is configured with. Where no CRAN mirror is set,
# the first of R's own list of mirrors (the copy R ships, read without going
# online); Bioconductor's packages through BiocManager where it is installed,
# which adds Bioconductor's repositories to those.
packages <- commandArgs(TRUE)
lib <- Sys.getenv("R_LIBS_USER")
cran <- getOption("repos")["CRAN"]
if (length(cran) != 1L || is.na(cran) || cran == "@CRAN@") {
  utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
}
if (requireNamespace("BiocManager", quietly = TRUE)) {
  BiocManager::install(packages, lib = lib, update = FALSE, ask = FALSE)
} else {
  utils::install.packages(packages, lib = lib)
}
