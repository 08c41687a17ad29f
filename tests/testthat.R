library(testthat)
library(Korvanthel)

test_check("Korvanthel")
