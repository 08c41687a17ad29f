# Sourced by the scripts that install the package. With KORVANTHEL_LIB set,
# the package goes into that library, which R_LIBS then puts first, so that
# every R started afterwards (tests, check, MPI comparisons) loads that copy;
# without it R CMD INSTALL takes the first library R knows, as usual.
if [ -n "${KORVANTHEL_LIB:-}" ]; then
  mkdir -p "$KORVANTHEL_LIB"
  KORVANTHEL_LIB=$(cd "$KORVANTHEL_LIB" && pwd)
  export R_LIBS="$KORVANTHEL_LIB${R_LIBS:+:$R_LIBS}"
fi

# R CMD INSTALL with the arguments given, into KORVANTHEL_LIB where set.
install_package() {
  if [ -n "${KORVANTHEL_LIB:-}" ]; then
    R CMD INSTALL -l "$KORVANTHEL_LIB" "$@"
  else
    R CMD INSTALL "$@"
  fi
}
