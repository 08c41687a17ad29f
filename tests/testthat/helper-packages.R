# The tools the tests check our trees against. Where the test command runs
# (NOT_CRAN=true, as in CI, after tools/setup.sh --tests) a missing one
# fails its tests; elsewhere, as on CRAN, they are skipped.
needPackage <- function(pkg) {
  if (requireNamespace(pkg, quietly = TRUE)) return(invisible(TRUE))
  if (identical(Sys.getenv("NOT_CRAN"), "true")) {
    stop(sprintf("these tests need the %s package: run tools/setup.sh --tests", pkg),
         call. = FALSE)
  }
  testthat::skip(sprintf("%s is not installed", pkg))
}

# Draws into a throw-away PNG file, closing the device however expr ends.
drawn <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 600)
  device <- grDevices::dev.cur()
  on.exit({
    grDevices::dev.off(device)
    unlink(file)
  })
  force(expr)
}
