# The calibration of lrcut()'s rule to values that are not Gaussian: one
# factor for the heights, from the shape of the values within the items.

# The charges of the description length rest on Gaussian values; no data,
# no correction.
noShape <- function() list(factor = 1, skewness = NA_real_, kurtosis = NA_real_, values = 0)

# How far the values within items are from Gaussian, and the factor by
# which the heights are divided for it. Pooled over the items that take
# part, from each item's unbiased estimates of the second to fourth
# cumulants of its non-zero values (items of four or more), weighted by
# their numbers of values.
valueShape <- function(item, kept) {
  use <- kept & item$k >= 4L & !item$equal
  if (!any(use)) return(noShape())
  k <- as.double(item$k[use])
  m2 <- item$d2[use] / k
  m3 <- item$d3[use] / k
  m4 <- item$d4[use] / k
  k2 <- k / (k - 1) * m2
  k3 <- k^2 / ((k - 1) * (k - 2)) * m3
  k4 <- k^2 * ((k + 1) * m4 - 3 * (k - 1) * m2^2) / ((k - 1) * (k - 2) * (k - 3))
  # Standardised per item, so that items of different levels weigh alike.
  skewness <- sum(k * k3 / k2^1.5) / sum(k)
  excess <- sum(k * k4 / k2^2) / sum(k)
  values <- sum(k)
  # Jarque and Bera's statistic: values of a Gaussian give a chi-squared of
  # two degrees of freedom.
  gaussian <- values / 6 * (skewness^2 + excess^2 / 4) < stats::qchisq(0.99, 2)
  factor <- if (gaussian) 1 else max(1, shapeFactor(skewness, excess))
  list(factor = factor, skewness = skewness, kurtosis = 3 + excess, values = values)
}

# The largest eigenvalue of the covariance of the Gaussian scores of mean
# and variance, in units of the information a Gaussian gives: 1 for
# Gaussian values (skewness 0, excess kurtosis 0).
shapeFactor <- function(skewness, excess) {
  a <- (2 + excess) / 2
  ((1 + a) + sqrt((1 - a)^2 + 2 * skewness^2)) / 2
}
