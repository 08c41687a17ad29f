#!/usr/bin/env bash
# R CMD build (which builds the vignette), then R CMD check --as-cran
# --no-manual on the tarball, offline: the check builds the vignette again.
# Errors, warnings and notes fail. The package's routines are registered and
# the original entry point is found by name (dynamic lookup stays on), which
# R CMD check accepts without a note.
#
# The tarball is built from a clean copy of the committed tree (HEAD), so
# that nothing lying in the working tree (a picture of the example, build
# logs, object files) can change what is checked; uncommitted changes are
# not checked. Outside a git checkout the copy is of the working tree less
# what .gitignore names.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy="$work/Korvanthel"
mkdir -p "$copy"
if [ "$(git rev-parse --show-toplevel 2> /dev/null)" = "$(pwd -P)" ]; then
  echo "checking the committed tree, $(git rev-parse --short HEAD)"
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "(uncommitted changes are not part of the check)"
  fi
  git archive --format=tar HEAD | tar -x -C "$copy"
else
  echo "not a git checkout: checking the working tree less what .gitignore names"
  excludes=(--exclude=.git)
  while IFS= read -r pattern; do
    pattern=${pattern%/}
    case "$pattern" in "" | "#"*) continue ;; esac
    excludes+=("--exclude=$pattern")
  done < .gitignore
  tar -c "${excludes[@]}" . | tar -x -C "$copy"
fi
(cd "$work" && R CMD build Korvanthel) > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tarball=$(cd "$work" && ls Korvanthel_*.tar.gz)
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
