# The package's logarithm, reached through its unexported entry point,
# against MPFR's correctly rounded one (Rmpfr).

packageLog <- function(x) .Call("Korvanthel_exactLog", x, PACKAGE = "Korvanthel")
mpfrLog <- function(x) {
  # MPFR rounds to the precision of its result: 53 bits, the double nearest.
  out <- numeric(length(x))
  for (at in split(seq_along(x), ceiling(seq_along(x) / 1e5))) {
    out[at] <- Rmpfr::asNumeric(log(Rmpfr::mpfr(x[at], precBits = 53)))
  }
  out
}

# n random bit patterns of positive finite doubles, subnormals included.
randomPositiveDoubles <- function(n) {
  words <- as.integer(floor(stats::runif(2 * n, -2^31, 2^31)))
  x <- abs(readBin(writeBin(words, raw(), endian = "little"), "double", n = n,
                   endian = "little"))
  x[is.finite(x) & x > 0]
}

hardArguments <- function() {
  u <- .Machine$double.eps
  powers <- 2^(-1074:1023)
  c(1 + (1:64) * u, 1 - (1:64) * u / 2, powers, powers * (1 + u), powers * (1 - u / 2),
    .Machine$double.xmax, .Machine$double.xmin, 2^-1074 * c(1:1000, 2^52 - 1:1000),
    # the edges of the bins of the reduction, where m crosses 1.4140625
    # (halved from there on) and the two bins at 1
    (1 + (0:255) / 256) * 2^rep(c(-3, 0, 7), each = 256), 1.4140625 * (1 - u / 2),
    0.998046875 * (1 - u / 2), 1e-16, 0.1, 10, 1e300)
}

test_that("the logarithm is MPFR's correctly rounded one on hard and 10^7 random arguments", {
  needPackage("Rmpfr")
  withr_seed <- function(seed, code) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, globalenv()))
    set.seed(seed)
    code
  }
  hard <- hardArguments()
  got <- packageLog(hard)
  expect_identical(got$log, mpfrLog(hard))

  # 10^7 arguments: random bit patterns over the whole range, uniform in
  # [0.5, 2], and within 2^-10 of 1.
  x <- withr_seed(27, c(randomPositiveDoubles(4e6), stats::runif(3e6, 0.5, 2),
                        1 + stats::runif(3e6, -2^-10, 2^-10)))
  expect_gt(length(x), 9.9e6)
  got <- packageLog(x)
  # MPFR checks every argument where the C library's log gives other bits,
  # every one the accurate path took, and a random 10^6 of the rest; all
  # 10^7 where KORVANTHEL_EXACT_LOG_EVERY is true (the full test command,
  # which runs this file so beside its other steps: some 3 minutes).
  other <- got$log != log(x)
  rest <- withr_seed(28, sample(which(!other & !got$accurate), 1e6))
  check <- c(which(other | got$accurate), rest)
  if (isTRUE(as.logical(Sys.getenv("KORVANTHEL_EXACT_LOG_EVERY")))) check <- seq_along(x)
  expect_gt(sum(other), 0)
  expect_gt(sum(got$accurate), 0)
  expect_lt(mean(got$accurate), 1e-3)
  wrong <- check[got$log[check] != mpfrLog(x[check])]
  expect_identical(sprintf("%a", x[wrong]), character(0))
})

test_that("the logarithm's special values are the C library's", {
  special <- c(0, -0, Inf, -Inf, -1, -4.9e-324, NaN, NA, 1)
  got <- packageLog(special)$log
  expect_identical(got[c(1:3, 9)], c(-Inf, -Inf, Inf, 0))
  expect_true(all(is.nan(got[4:7])))
  expect_true(is.na(got[8]))
  expect_r_error(packageLog(1L), "'x' must be a double vector")
})
