# Checks on the errors that reach R.

# An error translated from C++: message matched case-insensitively, the
# exception's class first, then the three classes every such condition has.
expect_cpp_error <- function(expr, pattern, class, info = NULL) {
  e <- caught(expr)
  expect_s3_class(e, "error")
  if (!inherits(e, "error")) return(invisible(e))
  expect_match(conditionMessage(e), pattern, ignore.case = TRUE, info = info)
  expect_identical(class(e), c(class, "C++Error", "error", "condition"), info = info)
  invisible(e)
}

# A plain R error raised by stop(): message matched, class simpleError.
expect_r_error <- function(expr, pattern, info = NULL) {
  e <- caught(expr)
  expect_s3_class(e, "error")
  if (!inherits(e, "error")) return(invisible(e))
  expect_match(conditionMessage(e), pattern, info = info)
  expect_identical(class(e), c("simpleError", "error", "condition"), info = info)
  invisible(e)
}

# A deep copy, sharing no memory with its source.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# Many fixtures have items of one value, which meet the guard of the
# standard deviation; the tests of its warning turn it back on.
options(Korvanthel.sigmaGuard = FALSE)
