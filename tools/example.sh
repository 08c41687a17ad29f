#!/usr/bin/env bash
# Installs what is missing and the package, then clusters the bundled example
# and draws its tree into the PNG file given (by default
# example-output/sunspot-dendrogram.png, a folder that git and R CMD build
# leave out). With KORVANTHEL_LIB set, the package goes into that library.
#
#   bash tools/example.sh [PICTURE.png]
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
picture=${1:-example-output/sunspot-dendrogram.png}
# A path given is the caller's, relative to where the command was typed.
if [ -n "${1:-}" ] && [ "${picture#/}" = "$picture" ]; then picture="$caller/$picture"; fi
# shellcheck source=tools/library.sh
. tools/library.sh
bash tools/setup.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
install_package --no-test-load . > "$log" 2>&1 || { cat "$log"; exit 1; }
Rscript tools/example.R "$picture"
