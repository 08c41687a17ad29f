# Data sets shared by the tests of the tools that take our trees.

# The bundled example: monthly sunspot numbers, one year a row.
sunspotYears <- function() {
  matrix(datasets::sunspots, ncol = 12, byrow = TRUE, dimnames = list(1749:1983, month.abb))
}

# A small single-cell-like table, genes by cells, as a dgCMatrix: groups of
# genes at three levels of expression with their own detection rates,
# negative-binomial counts with many zeros.
simulatedCounts <- function(genesPerGroup = 30, cells = 80, seed = 11) {
  set.seed(seed)
  level <- rep(c(0.3, 4, 40), each = genesPerGroup)
  counts <- matrix(rnbinom(length(level) * cells, mu = level, size = 1), nrow = length(level),
                   dimnames = list(sprintf("gene%03d", seq_along(level)),
                                   sprintf("cell%02d", seq_len(cells))))
  Matrix::Matrix(counts, sparse = TRUE)
}

# Group of each gene of simulatedCounts().
simulatedGroups <- function(genesPerGroup = 30) rep(1:3, each = genesPerGroup)

# Three permutations of one item of tenths: equal statistics but for
# rounding, which leaves negative residue in the entry point's heights and
# dissimilarities (-8.9e-16).
permutedCopies <- c(0.7, 0, 0.3, 0.9, 0, 0.3, 0.7, 0.9, 0, 0.9, 0.3, 0.7)

# Negative values as 0; NaN and -0 stay.
negativeAsZero <- function(x) {
  x[!is.na(x) & x < 0] <- 0
  x
}

# Adjusted Rand index of two partitions, from its definition.
adjustedRand <- function(a, b) {
  pairs <- function(n) n * (n - 1) / 2
  tab <- table(a, b)
  index <- sum(pairs(tab))
  rowsPairs <- sum(pairs(rowSums(tab)))
  colsPairs <- sum(pairs(colSums(tab)))
  expected <- rowsPairs * colsPairs / pairs(length(a))
  (index - expected) / ((rowsPairs + colsPairs) / 2 - expected)
}

# Inputs of every awkward kind by which the native clustering is checked
# against the reference and the entry point against lrclust: each generator
# gives dim * perItem values.
equivalenceGenerators <- function() {
  list(
    gaussian = function(dim, perItem) rnorm(dim * perItem, sd = 3),
    smallIntegers = function(dim, perItem) as.double(sample(0:3, dim * perItem, TRUE)),
    mostlyZero = function(dim, perItem) {
      as.double(rbinom(dim * perItem, 1, 0.2) * sample(1:4, dim * perItem, TRUE))
    },
    repeatedItems = function(dim, perItem) {
      protos <- matrix(as.double(sample(0:4, 3 * perItem, TRUE)), 3)
      as.vector(t(protos[sample(3, dim, TRUE), , drop = FALSE]))
    },
    constantItems = function(dim, perItem) {
      rep(sample(c(0, 0.1, 0.3, 7), dim, TRUE), each = perItem)
    },
    signedZerosAndTiny = function(dim, perItem) {
      sample(c(0, -0, 1e-300, -1e-300, 1, 2.5), dim * perItem, TRUE)
    },
    withNaN = function(dim, perItem) {
      x <- as.double(sample(0:3, dim * perItem, TRUE))
      x[sample(length(x), min(length(x), sample(1:3, 1)))] <- NaN
      x
    },
    nanInFirstItems = function(dim, perItem) {
      x <- rnorm(dim * perItem)
      if (perItem > 0) x[sample(2 * perItem, 1)] <- NaN
      x
    },
    extremes = function(dim, perItem) {
      sample(c(0, 1, -1, 1e300, -1e300, Inf, 1e-200, 3), dim * perItem, TRUE)
    }
  )
}

# cutree()'s groups (numbered by their first item) renumbered as lrcut()
# numbers them: by their first leaf in the tree's order, left to right.
leafNumbered <- function(groups, tree) {
  groups <- as.vector(groups)
  along <- groups[tree$order]
  match(groups, along[!duplicated(along)])
}
