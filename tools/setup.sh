#!/usr/bin/env bash
# Installs what Korvanthel needs and the machine lacks: the R packages Rcpp
# and RcppEigen; with --tests also what the test suite uses (R packages the
# tests call, cmake and GoogleTest for the C++ tests, Open MPI for the
# distributed program, checkbashisms for R CMD check --as-cran, knitr,
# rmarkdown, pandoc and qpdf for the vignette, MinGW-w64 for the Windows
# cross-build). Debian's builds when we may use apt, otherwise the
# repositories R is configured with, into the user's library.
set -euo pipefail

r_packages="Rcpp RcppEigen"
debian_tools=""
if [ "${1:-}" = "--tests" ]; then
  # The tools the tests check the trees against, and those the examples use.
  r_packages="$r_packages Matrix processx pheatmap ggdendro ComplexHeatmap dendextend seriation mclust bluster dynamicTreeCut"
  # The containers of single-cell data that lrclust() takes as they are.
  r_packages="$r_packages SingleCellExperiment SummarizedExperiment Seurat"
  # Matrices on disk, read a block at a time, and the HDF5 files they live in.
  r_packages="$r_packages DelayedArray HDF5Array"
  # The vignette's builders and the species data it draws.
  r_packages="$r_packages knitr rmarkdown vegan"
  # The correctly rounded logarithm the package's own is checked against.
  r_packages="$r_packages Rmpfr"
  command -v cmake > /dev/null || debian_tools="$debian_tools cmake"
  [ -e /usr/include/gtest/gtest.h ] || debian_tools="$debian_tools libgtest-dev"
  # Eigen for the core built without R (C++ tests, benchmarks, MPI program).
  [ -e /usr/include/eigen3/Eigen/Dense ] || debian_tools="$debian_tools libeigen3-dev"
  command -v checkbashisms > /dev/null || debian_tools="$debian_tools devscripts"
  command -v pandoc > /dev/null || debian_tools="$debian_tools pandoc"
  # R CMD check --as-cran wants it whenever a package has built vignettes.
  command -v qpdf > /dev/null || debian_tools="$debian_tools qpdf"
  # The cross-compiler of the Windows build of src/.
  command -v x86_64-w64-mingw32-g++-posix > /dev/null || debian_tools="$debian_tools g++-mingw-w64-x86-64-posix"
  # The distributed program's tests: Open MPI, and bc for their deadlines.
  command -v mpirun > /dev/null || debian_tools="$debian_tools openmpi-bin"
  command -v mpicxx > /dev/null || debian_tools="$debian_tools libopenmpi-dev"
  command -v bc > /dev/null || debian_tools="$debian_tools bc"
fi

# Installed, not loaded: loading them all (Seurat's namespace among them)
# takes longer than the check is worth.
missing_r_packages() {
  Rscript -e 'p <- c(commandArgs(TRUE)); cat(p[!vapply(p, function(q) length(find.package(q, quiet = TRUE)) == 1L, logical(1))])' "$@"
}

# Debian's name of an R package: Bioconductor's live under r-bioc-.
debian_name() {
  case "$1" in
    ComplexHeatmap | bluster | SingleCellExperiment | SummarizedExperiment | DelayedArray | HDF5Array) echo "r-bioc-$(echo "$1" | tr '[:upper:]' '[:lower:]')" ;;
    *) echo "r-cran-$(echo "$1" | tr '[:upper:]' '[:lower:]')" ;;
  esac
}

# shellcheck disable=SC2086
need=$(missing_r_packages $r_packages)
if [ -n "$need$debian_tools" ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  echo "installing:$debian_tools $need"
  debs="$debian_tools"
  for p in $need; do debs="$debs $(debian_name "$p")"; done
  apt-get update -qq > /dev/null || true
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $debs > /dev/null ||
    echo "apt-get could not install everything of:$debs" >&2
fi
# shellcheck disable=SC2086
need=$(missing_r_packages $need)
if [ -n "$need" ]; then
  lib=$(Rscript -e 'cat(Sys.getenv("R_LIBS_USER"))')
  mkdir -p "$lib"
  # shellcheck disable=SC2086
  Rscript "$(dirname "$0")/install.R" $need
fi
# shellcheck disable=SC2086
need=$(missing_r_packages $r_packages)
if [ -n "$need" ]; then
  echo "could not install: $need" >&2
  exit 1
fi
