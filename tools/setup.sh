#!/usr/bin/env bash
# Installs what building and testing Korvanthel needs and the machine lacks:
# the R packages Rcpp and RcppEigen (Debian's builds when we may use apt,
# otherwise from CRAN into the user's library).
set -euo pipefail

missing_r_packages() {
  Rscript -e 'p <- c(commandArgs(TRUE)); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])' "$@"
}

need=$(missing_r_packages Rcpp RcppEigen)
if [ -n "$need" ]; then
  echo "installing R packages: $need"
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
    debs=""
    for p in $need; do debs="$debs r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"; done
    apt-get update -qq > /dev/null || true
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $debs > /dev/null || true
  fi
  need=$(missing_r_packages $need)
  if [ -n "$need" ]; then
    lib=$(Rscript -e 'cat(Sys.getenv("R_LIBS_USER"))')
    mkdir -p "$lib"
    Rscript -e 'install.packages(commandArgs(TRUE), lib = Sys.getenv("R_LIBS_USER"), repos = "https://cloud.r-project.org")' $need
  fi
  need=$(missing_r_packages Rcpp RcppEigen)
  if [ -n "$need" ]; then echo "could not install: $need" >&2; exit 1; fi
fi
