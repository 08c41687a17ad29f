# lrcut(): the number of groups it picks on items of known origin, its
# criterion against a direct computation from the data, and what it returns.

# Adjusted Rand index of two partitions.
adjusted_rand <- function(a, b) {
  pairs <- function(counts) sum(choose(counts, 2))
  table_ab <- table(a, b)
  both <- pairs(table_ab)
  in_a <- pairs(rowSums(table_ab))
  in_b <- pairs(colSums(table_ab))
  expected <- in_a * in_b / choose(length(a), 2)
  (both - expected) / ((in_a + in_b) / 2 - expected)
}

# Items of `values` observations: Gaussian values, each replaced by an exact
# zero with probability `zeros`.
draw_items <- function(items, values, zeros, mean, sd = 1) {
  x <- matrix(stats::rnorm(items * values, mean, sd), items, values)
  x[stats::runif(length(x)) < zeros] <- 0
  x
}

# Groups of items, one row of `design` per group (items, zeros, mean, sd),
# and the group each item was drawn from.
simulate <- function(design, values) {
  x <- do.call(rbind, lapply(seq_len(nrow(design)), function(g) {
    draw_items(design$items[g], values, design$zeros[g], design$mean[g], design$sd[g])
  }))
  list(x = x, truth = rep(seq_len(nrow(design)), design$items))
}

design <- function(items, zeros, mean, sd = 1) {
  data.frame(items = items, zeros = zeros, mean = mean, sd = sd)
}

# Maximised log-likelihood of the pooled values of one group, computed
# directly: a share of zeros and a Gaussian for the rest (zi), or a Gaussian
# for all values.
group_loglik <- function(values, zi) {
  gauss <- function(v) {
    sigma <- sqrt(mean((v - mean(v))^2))
    -length(v) * (log(sigma) + 0.5 * log(2 * pi) + 0.5)
  }
  if (!zi) return(gauss(values))
  nonzero <- values[values != 0]
  zeros <- length(values) - length(nonzero)
  share <- zeros / length(values)
  bernoulli <- (if (zeros > 0) zeros * log(share) else 0) +
    (if (length(nonzero) > 0) length(nonzero) * log(1 - share) else 0)
  bernoulli + (if (length(nonzero) > 0) gauss(nonzero) else 0)
}

# Two-part description length of a partition of the rows of x: data given
# the groups' fits, p / 2 log(observations) per group, the group sizes and
# the assignment of the items.
description_length <- function(x, groups, zi) {
  p <- if (zi) 3 else 2
  n <- nrow(x)
  sizes <- tabulate(groups)
  k <- length(sizes)
  fit <- sum(vapply(seq_len(k), function(g) group_loglik(x[groups == g, ], zi), numeric(1)))
  -fit + p / 2 * sum(log(sizes * ncol(x))) + lchoose(n - 1, k - 1) +
    lfactorial(n) - sum(lfactorial(sizes))
}

inversions <- function(height) sum(height[-1] < cummax(height)[-length(height)])

# lrcut() of the tree without the statistics of its items, which cuts by the
# heights alone, its warning muffled.
heightsCut <- function(tree, ...) {
  tree$itemSums <- NULL
  withCallingHandlers(lrcut(tree, ...),
                      heightsOnly = function(w) invokeRestart("muffleWarning"))
}

# Items whose own fit says nothing about their spread: fewer than three
# non-zero values, or non-zero values all equal.
too_sparse <- function(x) {
  apply(x, 1, function(v) sum(v != 0) < 3 || length(unique(v[v != 0])) < 2)
}

# Items with a bounded likelihood of their own: two distinct non-zero values
# at least.
bounded <- function(x) apply(x, 1, function(v) length(unique(v[v != 0])) >= 2)

test_that("the cut finds the groups items were drawn from, and one group in one distribution", {
  cases <- list(
    list(name = "zero-inflated: shares of zeros and levels differ", zi = TRUE, values = 30,
         design = design(c(40, 40, 40), c(0.1, 0.6, 0.3), c(3, 3, 8))),
    list(name = "zero-inflated: unequal sizes, a group of five", zi = TRUE, values = 30,
         design = design(c(10, 30, 60, 5), c(0.1, 0.6, 0.3, 0.3), c(3, 3, 8, 15), c(1, 1, 1, 3))),
    list(name = "Gaussian: spreads differ", zi = FALSE, values = 30,
         design = design(c(40, 40), 0, 0, c(1, 3))),
    list(name = "zero-inflated: sparse, items of one value", zi = TRUE, values = 30,
         withData = TRUE, design = design(c(40, 40, 40), c(0.9, 0.2, 0.2), c(3, 3, 10))),
    list(name = "zero-inflated: one distribution", zi = TRUE, values = 30,
         design = design(120, 0.3, 5)),
    list(name = "zero-inflated: one distribution, few values per item", zi = TRUE, values = 5,
         withData = TRUE, design = design(120, 0.3, 5)),
    list(name = "zero-inflated: one sparse distribution", zi = TRUE, values = 12,
         withData = TRUE, design = design(100, 0.85, 5)),
    list(name = "Gaussian: one distribution", zi = FALSE, values = 30,
         design = design(120, 0, 5, 2))
  )
  set.seed(13)
  for (case in cases) {
    sim <- simulate(case$design, case$values)
    withData <- isTRUE(case$withData)
    if (withData) {
      expect_true(any(too_sparse(sim$x)), info = case$name)
    }
    tree <- lrclust(sim$x, zi = case$zi)
    groups <- lrcut(tree, if (withData) sim$x)
    expected <- nrow(case$design)
    expect_identical(attr(groups, "nClusters"), expected, info = case$name)
    expect_identical(sort(unique(as.vector(groups))), seq_len(expected), info = case$name)
    if (expected > 1L) {
      expect_gte(adjusted_rand(groups, sim$truth), 0.9, label = case$name)
    }
  }
})

test_that("the criterion is the description length of the tree's partitions, inversions included", {
  # Items of six values, the first two never zero: every item has a bounded
  # likelihood of its own.
  two_nonzero <- function(items) {
    x <- matrix(stats::rnorm(items * 6, 4), items, 6)
    x[, 3:6][stats::runif(items * 4) < 0.5] <- 0
    x
  }
  cases <- list(
    list(name = "zero-inflated, three groups", zi = TRUE, seed = 7, inverted = FALSE,
         x = quote(simulate(design(c(20, 20, 20), c(0.1, 0.5, 0.3), c(3, 3, 6)), 10)$x)),
    list(name = "zero-inflated, a tree with an inversion", zi = TRUE, seed = 2, inverted = TRUE,
         x = quote(two_nonzero(60))),
    list(name = "Gaussian", zi = FALSE, seed = 1, inverted = FALSE,
         x = quote(matrix(stats::rnorm(50 * 4), 50, 4)))
  )
  for (case in cases) {
    set.seed(case$seed)
    x <- eval(case$x)
    expect_true(all(bounded(x)), info = case$name)
    tree <- lrclust(x, zi = case$zi)
    if (case$inverted) expect_gt(inversions(tree$height), 0)
    # The rule on the heights alone, as for a tree without the statistics
    # of its items.
    groups <- heightsCut(tree)
    n <- nrow(x)
    direct <- vapply(seq_len(n), function(k) {
      description_length(x, stats::cutree(tree, k = k), case$zi)
    }, numeric(1))
    expect_equal(as.vector(attr(groups, "criterion")), direct - direct[1], tolerance = 1e-9,
                 info = case$name)
    expect_identical(names(attr(groups, "criterion")), as.character(seq_len(n)))
    k <- which.min(direct)
    expect_identical(attr(groups, "nClusters"), k, info = case$name)
    expect_identical(as.vector(groups), leafNumbered(stats::cutree(tree, k = k), tree),
                     info = case$name)
  }
})

test_that("the result reads like cutree's: numbering, labels, maxClusters", {
  set.seed(3)
  sim <- simulate(design(c(15, 15, 15), c(0.1, 0.6, 0.3), c(3, 3, 8)), 20)
  x <- sim$x[sample(nrow(sim$x)), ]
  rownames(x) <- sprintf("item%02d", seq_len(nrow(x)))
  tree <- lrclust(x)
  groups <- lrcut(tree)
  expect_identical(names(groups), rownames(x))
  expect_type(groups, "integer")
  # Read along the leaves, the groups come in as 1, 2, 3, ...
  along <- as.vector(groups)[tree$order]
  expect_identical(along[!duplicated(along)], seq_len(attr(groups, "nClusters")))
  expect_identical(attr(groups, "nClusters"), length(unique(groups)))
  expect_null(names(lrcut(lrclust(unname(x)))))

  # Reordering the leaves turns merges around, which changes no cut but
  # the numbers: each tree numbers the same groups along its own leaves.
  reordered <- lrclust(x, reorder = TRUE)
  expect_false(identical(reordered$order, tree$order))
  turned <- lrcut(reordered)
  expect_identical(as.vector(turned), leafNumbered(groups, reordered))
  expect_identical(attributes(turned), attributes(groups))
  along <- as.vector(turned)[reordered$order]
  expect_identical(along[!duplicated(along)], seq_len(attr(turned, "nClusters")))

  full <- attr(groups, "criterion")
  for (most in c(1, 2, 3, 45, 1000)) {
    capped <- lrcut(tree, maxClusters = most)
    # Items too sparse to fit take no part: at most that many groups.
    k <- min(most, length(full))
    expect_identical(attr(capped, "criterion"), full[seq_len(k)])
    best <- which.min(full[seq_len(k)])
    expect_identical(as.vector(capped), leafNumbered(stats::cutree(tree, k = best), tree))
  }
})

test_that("given the data, sparse items take no part in the choice, then join the best group", {
  # Two levels, and two items of a single outlying value each, one high and
  # one low.
  set.seed(4)
  two_levels <- simulate(design(c(10, 10), 0.1, c(3, 6)), 15)
  outliers <- rbind(c(50, rep(0, 14)), c(-50, rep(0, 14)))
  set.seed(5)
  cases <- list(
    list(name = "sparse groups", x = simulate(design(c(30, 30), c(0.9, 0.3), c(3, 8)), 15)$x),
    # The first item is left out and joins the second level.
    list(name = "outlying items", x = rbind(outliers[1, ], two_levels$x, outliers[2, ]),
         truth = c(2, two_levels$truth, 1))
  )
  for (case in cases) {
    x <- case$x
    kept <- !too_sparse(x)
    expect_true(any(!kept) && sum(kept) > 2, info = case$name)
    tree <- lrclust(x)
    groups <- lrcut(tree, x)
    # The tree's partitions as they divide the items kept, each once, and
    # their description lengths.
    cuts <- lapply(seq_len(nrow(x)), function(k) {
      part <- stats::cutree(tree, k = k)[kept]
      match(part, unique(part))
    })
    cuts <- cuts[!duplicated(cuts)]
    direct <- vapply(cuts, function(part) description_length(x[kept, ], part, TRUE), numeric(1))
    expect_equal(as.vector(attr(groups, "criterion")), direct - direct[1], tolerance = 1e-9,
                 info = case$name)
    k <- which.min(direct)
    expect_identical(attr(groups, "nClusters"), k, info = case$name)
    expect_identical(match(groups[kept], unique(groups[kept])), cuts[[k]], info = case$name)
    # Each item left out is in the group that loses the least likelihood
    # by taking it in.
    for (i in which(!kept)) {
      gain <- vapply(seq_len(k), function(g) {
        members <- x[kept & groups == g, ]
        group_loglik(c(members, x[i, ]), TRUE) - group_loglik(members, TRUE)
      }, numeric(1))
      expect_identical(groups[[i]], which.max(gain), info = case$name)
    }
    expect_identical(as.vector(groups), leafNumbered(groups, tree), info = case$name)
    if (!is.null(case$truth)) {
      expect_identical(adjusted_rand(groups, case$truth), 1, info = case$name)
    }
  }

  # Items that all have a single non-zero value, or constant values.
  for (x in list(matrix(stats::rbinom(40 * 6, 1, 0.5), 40, 6),
                 matrix(rep(c(2, 5, 5, 7), each = 10), 40, 4))) {
    groups <- lrcut(lrclust(x, resolution = 0), x)
    expect_identical(as.vector(groups), rep(1L, nrow(x)))
    expect_identical(attr(groups, "nClusters"), 1L)
  }
})

test_that("data without sparse items change nothing, in any form lrclust takes", {
  set.seed(11)
  x <- simulate(design(c(20, 20), c(0.2, 0.5), c(3, 6)), 12)$x
  expect_false(any(too_sparse(x)))
  for (zi in c(TRUE, FALSE)) {
    tree <- lrclust(x, zi = zi)
    alone <- heightsCut(tree)
    forms <- list(x, as.data.frame(x), as.vector(t(x)), Matrix::Matrix(x, sparse = TRUE))
    for (form in forms) {
      withData <- lrcut(tree, form)
      expect_identical(as.vector(withData), as.vector(alone))
      expect_equal(attr(withData, "criterion"), attr(alone, "criterion"), tolerance = 1e-9)
    }
  }
})

test_that("with every item kept, the tree recomputed from the data has the tree's heights bit for bit", {
  set.seed(11)
  dense <- simulate(design(c(20, 20), c(0.2, 0.5), c(3, 6)), 12)$x
  expect_false(any(too_sparse(dense)))
  # Values of one decimal from a normal law: ties among items, no zeros.
  decimals <- matrix(round(stats::rnorm(40 * 6, 5), 1), 40)
  cases <- expand.grid(data = c("counts", "decimals", "sparse"), zi = c(TRUE, FALSE),
                       resolution = c(0, 1), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    x <- switch(case$data, counts = dense, decimals = decimals,
                sparse = Matrix::Matrix(dense, sparse = TRUE))
    info <- paste(case$data, case$zi, case$resolution)
    tree <- lrclust(x, zi = case$zi, resolution = case$resolution, reorder = r %% 2 == 0,
                    threads = 1 + r %% 2)
    item <- Korvanthel:::itemStatistics(tree, x, tree$perItem, case$resolution)
    cut <- Korvanthel:::dataTree(tree, item, case$zi, case$resolution)
    expect_true(all(cut$kept), info = info)
    expect_identical(cut$merge, tree$merge, info = info)
    expect_identical(cut$height, tree$height, info = info)
  }
  # Two items, the second too sparse to be kept: the whole tree's height,
  # recomputed to check the data, is the tree's all the same.
  x <- rbind(c(4, 1, 5), c(2, 4, 0))
  for (zi in c(TRUE, FALSE)) for (resolution in c(0, 1)) {
    tree <- lrclust(x, zi = zi, resolution = resolution)
    item <- Korvanthel:::itemStatistics(tree, x, 3L, resolution)
    whole <- Korvanthel:::poolAlongTree(item, 1L, 2L, 2L, c(TRUE, TRUE))
    expect_identical(Korvanthel:::treeLosses(whole, 1L, 2L, zi), tree$height,
                     info = paste(zi, resolution))
  }
})

test_that("wrong trees, data and limits are errors that say so", {
  set.seed(2)
  x <- simulate(design(c(10, 10), c(0.2, 0.5), c(3, 6)), 8)$x
  tree <- lrclust(x)
  cases <- list(
    list(quote(lrcut(stats::hclust(stats::dist(x)))), "'tree' must be a tree returned by lrclust"),
    list(quote(lrcut(list(merge = tree$merge))), "'tree' must be a tree returned by lrclust"),
    list(quote(lrcut(tree, x[20:1, ])), "'x' does not give back the tree's heights"),
    list(quote(lrcut(tree, x + 1)), "'x' does not give back the tree's heights"),
    list(quote(lrcut(tree, x[-1, ])), "'x' must hold the 20 items of 8 observations"),
    list(quote(lrcut(tree, x[, -1])), "'x' must hold the 20 items of 8 observations"),
    list(quote(lrcut(tree, letters)), "'x' must be a numeric"),
    list(quote(lrcut(tree, maxClusters = 0)), "'maxClusters' must be a single whole number"),
    list(quote(lrcut(tree, maxClusters = 2.5)), "'maxClusters' must be a single whole number"),
    list(quote(lrcut(tree, maxClusters = NA)), "'maxClusters' must be a single whole number"),
    list(quote(lrcut(tree, maxClusters = "3")), "'maxClusters' must be a single whole number"),
    list(quote(lrcut(tree, maxClusters = 1:2)), "'maxClusters' must be a single whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("corrupt merge tables and fractional k are errors that name the argument", {
  set.seed(2)
  x <- simulate(design(c(10, 10), c(0.2, 0.5), c(3, 6)), 8)$x
  tree <- lrclust(x)
  corrupt <- function(change) {
    bad <- tree
    bad$merge <- change(bad$merge)
    bad
  }
  cases <- list(
    list(name = "an item out of range", change = function(m) `[<-`(m, 1, 1, -500L)),
    list(name = "a cluster out of range", change = function(m) `[<-`(m, 19, 2, 500L)),
    list(name = "a forward reference", change = function(m) `[<-`(m, 2, 2, 5L)),
    list(name = "a reference to its own row", change = function(m) `[<-`(m, 3, 2, 3L)),
    list(name = "a duplicated row", change = function(m) m[c(1, 1:18), ]),
    list(name = "a zero", change = function(m) `[<-`(m, 1, 1, 0L)),
    list(name = "character entries", change = function(m) `storage.mode<-`(m, "character")),
    list(name = "a fraction", change = function(m) `[<-`(m, 1, 1, -1.5))
  )
  for (case in cases) {
    expect_r_error(lrcut(corrupt(case$change)), "'tree' has a corrupt merge table",
                   info = case$name)
    expect_r_error(lrcut(corrupt(case$change), x), "'tree' has a corrupt merge table",
                   info = case$name)
  }
  expect_r_error(treeSummary(tree, k = 2.5), "'k' must be whole numbers")
  expect_r_error(treeSummary(tree, k = c(2, 3.5)), "'k' must be whole numbers")
})

test_that("equal non-zero values are told by the smallest and the largest, not by the variance", {
  # Six values of 1.1 have a one-pass variance of 4.4e-16, not 0: the item
  # is as unbounded as one of equal counts.
  values <- rep(1.1, 6)
  sum <- sumSq <- 0
  for (v in values) {
    sum <- sum + v
    sumSq <- sumSq + v * v
  }
  expect_gt(abs(sumSq / 6 - (sum / 6)^2), 1e-17)
  set.seed(6)
  x <- rbind(c(values, 0, 0), simulate(design(c(12, 12), 0.1, c(3, 6)), 8)$x)
  tree <- lrclust(x)
  cut <- lrcut(tree, x)
  expect_identical(attr(cut, "fitted"), c(FALSE, rep(TRUE, 24)))
  expect_identical(attr(cut, "nClusters"), 2L)
})

test_that("a sparse x is read through its slots, never made dense", {
  # 300 items of 1e8 values: 240 GB dense, some 30,000 stored entries.
  set.seed(12)
  items <- 300
  columns <- 1e8
  perRow <- 100
  i <- rep(seq_len(items), each = perRow)
  j <- as.integer(stats::runif(items * perRow, 1, columns))
  level <- rep(c(2, 20), each = items / 2)
  x <- Matrix::sparseMatrix(i = i, j = j, x = stats::rpois(length(i), level[i]) + 1,
                            dims = c(items, columns))
  tree <- lrclust(x, diss = "none", resolution = 1, threads = 2)
  cut <- lrcut(tree, x)
  expect_identical(attr(cut, "nClusters"), 2L)
  expect_identical(adjusted_rand(as.integer(cut), rep(1:2, each = items / 2)), 1)
})

test_that("the result prints on a screen, summarises, plots and converts", {
  set.seed(3)
  sim <- simulate(design(c(150, 150, 150), c(0.1, 0.6, 0.3), c(3, 3, 8)), 20)
  tree <- lrclust(sim$x)
  cut <- lrcut(tree)
  printed <- capture.output(returned <- print(cut))
  expect_identical(returned, cut)
  expect_lte(length(printed), 6L)
  expect_true(all(nchar(printed) <= 80))
  expect_match(printed[1], "lrcut: 3 groups of 450 items; next best [0-9]+ groups, [0-9.]+ nats longer")
  expect_match(printed[2], paste("group sizes:", paste(tabulate(cut), collapse = " ")),
               fixed = TRUE)
  criterion <- attr(cut, "criterion")
  second <- sort(criterion)[2]
  expect_match(printed[1], sprintf("%.1f nats longer", second - min(criterion)), fixed = TRUE)

  summarised <- summary(cut)
  expect_identical(summarised$groups$items, tabulate(cut))
  expect_identical(summarised$best$k[1], 3L)
  expect_lte(length(capture.output(print(summarised))), 15L)

  expect_identical(as.integer(cut), leafNumbered(stats::cutree(tree, k = 3), tree))
  expect_null(attributes(as.integer(cut)))
  drawn(expect_identical(plot(cut), cut))
})

test_that("items too sparse to fit stay within the cut where their branch lies, and are named where not", {
  set.seed(5)
  # Items of one or two non-zero values among two levels: with a resolution
  # they sit in the tree beside items of their level.
  levels <- simulate(design(c(30, 30), 0.2, c(3, 8)), 12)
  sparse <- rbind(c(3.2, rep(0, 11)), c(8.1, 7.7, rep(0, 10)), c(2.9, 3.3, rep(0, 10)))
  x <- rbind(levels$x, sparse)
  tree <- lrclust(x, resolution = 0.1)
  cut <- lrcut(tree, x)
  expect_identical(attr(cut, "fitted"), c(rep(TRUE, 60), FALSE, FALSE, FALSE))
  # Within the tree beside their levels, every item lies under the cut: no
  # item is off it, and the groups are the cut's.
  expect_identical(attr(cut, "offCut"), integer(0))
  expect_identical(as.integer(cut),
                   leafNumbered(stats::cutree(tree, k = attr(cut, "nClusters")), tree))
  # Items that join the tree above the cut: no cut places them, and the
  # result names them. The tree of the two levels, then the two sparse
  # items joined to it one after the other, at the heights the criterion
  # gives.
  x <- rbind(levels$x, c(20, 21, rep(0, 10)), c(-20, -22, rep(0, 10)))
  levelTree <- lrclust(levels$x)
  loss <- function(a, b) {
    group_loglik(x[a, ], TRUE) + group_loglik(x[b, ], TRUE) - group_loglik(x[c(a, b), ], TRUE)
  }
  tree <- levelTree
  tree$merge <- rbind(levelTree$merge, c(-61L, 59L), c(-62L, 60L))
  tree$height <- c(levelTree$height, loss(1:60, 61), loss(1:61, 62))
  tree$order <- c(levelTree$order, 61L, 62L)
  tree$diss <- NULL
  # Built by hand: the statistics are those of the 60 items.
  tree$itemSums <- NULL
  cut <- lrcut(tree, x)
  expect_identical(attr(cut, "nClusters"), 2L)
  expect_identical(attr(cut, "offCut"), c(61L, 62L))
  expect_match(capture.output(print(cut)), "2 of them joined the tree above the cut", all = FALSE)
  # The sentence in the singular and the plural: items left out, of them
  # off the cut, and the words print() must use.
  said <- list(
    list(out = c(61L, 62L), off = c(61L, 62L),
         words = "^2 of them joined the tree above the cut and were put .* for them the groups"),
    list(out = c(61L, 62L), off = 62L,
         words = "^1 of them joined the tree above the cut and was put .* for it the groups"),
    list(out = 62L, off = 62L,
         words = "^It joined the tree above the cut and was put .* for it the groups")
  )
  for (case in said) {
    shown <- cut
    attr(shown, "fitted") <- !seq_along(cut) %in% case$out
    attr(shown, "offCut") <- case$off
    printed <- capture.output(print(shown))
    expect_match(printed, sprintf("^%d items? too sparse to fit took no part", length(case$out)),
                 all = FALSE, info = deparse(case))
    expect_match(printed, case$words, all = FALSE, info = deparse(case))
  }
  # The others are the cut of the tree without them: contiguous along the
  # order.
  inOrder <- as.integer(cut)[setdiff(tree$order, attr(cut, "offCut"))]
  expect_identical(sum(diff(inOrder) != 0), attr(cut, "nClusters") - 1L)
})

test_that("the tree alone cuts as the tree and its data do, before and after a round trip", {
  set.seed(17)
  level <- rep(c(0.4, 3, 25), each = 25)
  counts <- matrix(stats::rnbinom(75 * 40, mu = level, size = 1.5), 75, 40)
  # A few genes too sparse to fit, and some whose non-zero counts are all 1.
  counts[c(3, 30), ] <- 0
  counts[c(3, 30), 1] <- c(4, 9)
  counts[c(5, 31), ] <- pmin(counts[c(5, 31), ], 1)
  gaussian <- simulate(design(c(30, 30), c(0.1, 0.6), c(3, 3)), 20)$x
  sparse <- simulate(design(c(30, 30), c(0.9, 0.2), c(3, 8)), 15)$x
  data <- list(counts = counts, sparseCounts = Matrix::Matrix(counts, sparse = TRUE),
               gaussian = gaussian, sparseItems = sparse)
  cases <- expand.grid(data = names(data), zi = c(TRUE, FALSE), resolution = c(NA, 0, 1),
                       stringsAsFactors = FALSE)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    x <- data[[case$data]]
    info <- paste(case$data, case$zi, case$resolution)
    resolution <- if (!is.na(case$resolution)) case$resolution
    tree <- suppressWarnings(lrclust(x, zi = case$zi, resolution = resolution, threads = 2))
    withData <- suppressWarnings(lrcut(tree, x))
    expect_no_warning(alone <- lrcut(tree))
    expect_identical(alone, withData, info = info)
    saveRDS(tree, file)
    expect_identical(lrcut(readRDS(file)), withData, info = info)
    expect_identical(lrcut(tree, maxClusters = 4), lrcut(tree, x, maxClusters = 4), info = info)
  }
  # The counts are calibrated and their sparse genes left out, as with the
  # data and unlike the heights alone.
  tree <- lrclust(counts, threads = 2)
  alone <- lrcut(tree)
  expect_gt(attr(alone, "calibration")$factor, 1)
  expect_identical(which(!attr(alone, "fitted")), c(3L, 30L))
  expect_identical(attr(alone, "nClusters"), 3L)
  # The genes left as drawn are in the groups of their levels.
  drawn <- setdiff(1:75, c(3, 5, 30, 31))
  expect_identical(adjusted_rand(alone[drawn], rep(1:3, each = 25)[drawn]), 1)
  # Another resolution than the tree's does not give back its heights.
  expect_r_error(lrcut(tree, resolution = 0),
                 "'tree' has item statistics \\('itemSums'\\) that do not give back its heights")
  # The statistics of a tree are those of its items, not of their order
  # in the leaves.
  expect_identical(lrcut(lrclust(counts, reorder = TRUE, threads = 2)), alone)
})

test_that("a tree without the statistics of its items is cut by its heights, and says so", {
  set.seed(7)
  x <- simulate(design(c(20, 20, 20), c(0.1, 0.5, 0.3), c(3, 3, 6)), 10)$x
  tree <- lrclust(x, threads = 2)
  bare <- tree
  bare$itemSums <- NULL
  w <- tryCatch(lrcut(bare), warning = identity)
  expect_s3_class(w, "heightsOnly")
  expect_match(conditionMessage(w), "carries no statistics of its items")
  expect_match(conditionMessage(w), "give 'x', the data the tree was built from", fixed = TRUE)
  groups <- suppressWarnings(lrcut(bare))
  direct <- vapply(seq_len(nrow(x)), function(k) {
    description_length(x, stats::cutree(tree, k = k), TRUE)
  }, numeric(1))
  expect_equal(as.vector(attr(groups, "criterion")), direct - direct[1], tolerance = 1e-9)
  expect_identical(attr(groups, "calibration")$factor, 1)
  # With the data it is the tree's own cut again.
  expect_identical(lrcut(bare, x), lrcut(tree))
  # A tree of another method cannot be cut at all.
  expect_r_error(lrcut(stats::hclust(stats::dist(x))), "'tree' must be a tree returned by lrclust")
})
