#!/usr/bin/env bash
# Installs what is missing and the package, then clusters the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
R CMD INSTALL --no-test-load . > /tmp/korvanthel-install.log 2>&1 || { cat /tmp/korvanthel-install.log; exit 1; }
Rscript tools/example.R "${1:-sunspot-dendrogram.png}"
