#!/usr/bin/env bash
# R CMD build (which builds the vignette), then R CMD check --as-cran
# --no-manual on the tarball, offline: the check builds the vignette again.
# Errors, warnings and notes fail. The package's routines are registered and
# the original entry point is found by name (dynamic lookup stays on), which
# R CMD check accepts without a note.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
R CMD build . > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(ls Korvanthel_*.tar.gz)
mv "$tarball" "$work/"
# The shared object is built without debugging information, as binary
# distributions ship it: that, not the package, would otherwise make up most
# of the installed size that the check weighs. Stripping the installed object
# instead removes the symbol table in which the check looks for the
# registration of the routines.
printf 'CXXFLAGS += -g0\nCXX17FLAGS += -g0\n' > "$work/Makevars"
(cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_SYSTEM_CLOCK_=0 R_MAKEVARS_USER="$work/Makevars" \
  R CMD check --as-cran --no-manual "$tarball") | tee "$work/check.log"
if grep -qE "^Status:.*(ERROR|WARNING)" "$work/check.log"; then
  echo "R CMD check reported errors or warnings" >&2
  exit 1
fi
notes=$(grep -E "\.\.\. NOTE$" "$work/check.log" || true)
if [ -n "$notes" ]; then
  echo "unexpected notes:" >&2
  echo "$notes" >&2
  exit 1
fi
