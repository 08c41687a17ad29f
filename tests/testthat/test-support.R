# lrboot(): the support of branches and groups against a brute-force
# computation that clusters every replicate's values themselves and compares
# leaf sets directly; the same results for every thread count and under
# set.seed(); separated groups recovered; errors that name the argument; the
# bar and an interrupt.

# Counts of `sizes` items around the levels `mu`, `values` values each.
supportCounts <- function(sizes, mu, size, values, seed) {
  set.seed(seed)
  matrix(as.double(rnbinom(sum(sizes) * values, mu = rep(mu, sizes), size = size)),
         nrow = sum(sizes))
}

# The items under every merge of a merge table, as sorted vectors.
leafSets <- function(merge) {
  sets <- vector("list", nrow(merge))
  part <- function(entry) if (entry < 0) -entry else sets[[entry]]
  for (s in seq_len(nrow(merge))) sets[[s]] <- sort(c(part(merge[s, 1]), part(merge[s, 2])))
  vapply(sets, paste, character(1), collapse = " ")
}

# What lrboot() should give, by brute force: replicate b clusters the values
# at the positions of the b-th sample.int() after set.seed(seed), laid out as
# a new matrix, and is compared with the tree by its leaf sets and with the
# groups by Jaccard similarities of item sets.
bruteSupport <- function(tree, x, groups, replicates, seed, zi, resolution) {
  set.seed(seed)
  original <- leafSets(tree$merge)
  found <- numeric(length(original))
  k <- max(groups)
  jaccard <- matrix(0, replicates, k)
  for (b in seq_len(replicates)) {
    drawn <- sample.int(ncol(x), replace = TRUE)
    again <- lrclust(x[, drawn, drop = FALSE], zi = zi, resolution = resolution, diss = "none")
    found <- found + (original %in% leafSets(again$merge))
    theirs <- cutree(again, k = k)
    for (g in seq_len(k)) {
      a <- which(groups == g)
      jaccard[b, g] <- max(vapply(seq_len(k), function(h) {
        o <- which(theirs == h)
        length(intersect(a, o)) / length(union(a, o))
      }, numeric(1)))
    }
  }
  list(support = found / replicates, jaccard = jaccard)
}

test_that("support and Jaccard similarities are those of the replicates' own trees", {
  x <- supportCounts(c(12, 10, 8), c(1, 3, 6), 2, 9, seed = 5)
  cases <- list(list(zi = TRUE, resolution = 1, sparse = FALSE),
                list(zi = FALSE, resolution = 1, sparse = FALSE),
                list(zi = TRUE, resolution = 0.5, sparse = TRUE))
  for (case in cases) {
    label <- sprintf("zi %s, resolution %g, sparse %s", case$zi, case$resolution, case$sparse)
    if (case$sparse) skip_if_not_installed("Matrix")
    data <- if (case$sparse) Matrix::Matrix(x, sparse = TRUE) else x
    tree <- lrclust(data, zi = case$zi, resolution = case$resolution, diss = "none")
    groups <- cutree(tree, k = 3)
    set.seed(11)
    boot <- lrboot(tree, data, replicates = 12, groups = groups)
    expected <- bruteSupport(tree, x, groups, 12, 11, case$zi, case$resolution)
    expect_equal(boot$support, expected$support, info = label)
    expect_equal(unname(boot$jaccard), expected$jaccard, info = label)
    expect_equal(boot$groups$jaccard, colMeans(expected$jaccard), info = label)
    # Some branches recur in every replicate, some in none, some in part.
    expect_true(any(boot$support == 1) && any(boot$support < 1), info = label)
    # A group's branch holds exactly its items.
    sets <- leafSets(tree$merge)
    for (g in 1:3) {
      branch <- boot$groups$branch[g]
      if (is.na(branch)) {
        expect_false(paste(which(groups == g), collapse = " ") %in% sets, info = label)
      } else {
        expect_identical(sets[branch], paste(which(groups == g), collapse = " "), info = label)
        expect_identical(boot$groups$support[g], boot$support[branch], info = label)
      }
    }
  }
})

test_that("every thread count and every tuning gives the same support; set.seed() repeats it", {
  x <- supportCounts(c(60, 90, 50), c(2, 10, 40), 5, 30, seed = 3)
  tree <- lrclust(x, resolution = 1, diss = "none")
  run <- function(threads, tuning = NULL) {
    old <- options(Korvanthel.tuning = tuning)
    on.exit(options(old))
    set.seed(42)
    boot <- lrboot(tree, x, replicates = 6, threads = threads)
    boot[setdiff(names(boot), c("threads", "call"))]
  }
  one <- run(1)
  fine <- c(minSlotsPerBlock = 1, fillTaskEntries = 8, teamRescanFrom = 2, rescanColumns = 4)
  expect_identical(run(2), one)
  expect_identical(run(2, fine), one)
  expect_identical(run(1), one)
  # Nothing but the draws takes random numbers.
  set.seed(42)
  for (b in 1:6) sample.int(30, replace = TRUE)
  after <- .Random.seed
  set.seed(42)
  lrboot(tree, x, replicates = 6, threads = 2)
  expect_identical(.Random.seed, after)
})

test_that("separated groups of counts are recovered with high support", {
  x <- supportCounts(c(60, 90, 50), c(2, 10, 40), 5, 60, seed = 1)
  tree <- lrclust(x, resolution = 1, diss = "none")
  set.seed(1)
  boot <- lrboot(tree, x, replicates = 20)
  truth <- rep(1:3, c(60, 90, 50))
  expect_identical(nrow(boot$groups), 3L)
  expect_identical(unname(table(boot$membership, truth)[cbind(1:3, 1:3)]),
                   c(60L, 90L, 50L))
  expect_true(all(boot$groups$jaccard >= 0.9))
  expect_true(all(boot$groups$support >= 0.9))
  # The top merge holds every item, in every replicate.
  expect_identical(boot$support[199], 1)
  # The inputs stay as they were.
  expect_identical(x, supportCounts(c(60, 90, 50), c(2, 10, 40), 5, 60, seed = 1))
  expect_false(is.null(tree$merge))
  # What print(), summary() and plot() show.
  shown <- capture.output(print(boot))
  expect_match(shown[1], "lrboot: 20 replicates of 200 items", fixed = TRUE)
  expect_true(any(grepl(">=95%", shown, fixed = TRUE)))
  summarised <- summary(boot, top = 5)
  expect_identical(summarised$branches$merge, 199:195)
  expect_identical(summarised$branches$items[1], 200)
  expect_identical(summarised$groups$dissolved, c(0, 0, 0))
  expect_match(capture.output(print(summarised)), "dissolved", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(boot), boot)
  expect_identical(plot(boot, scale = NULL, branches = 3), boot)
})

test_that("groups may be lrcut()'s, a number of groups or one per item", {
  x <- supportCounts(c(20, 20), c(2, 20), 5, 20, seed = 2)
  tree <- lrclust(x, resolution = 1, diss = "none")
  cut <- lrcut(tree, x)
  given <- list(NULL, cut, 2, cutree(tree, 2), factor(c("b", "a")[cutree(tree, 2)]))
  ref <- NULL
  for (groups in given) {
    set.seed(3)
    boot <- lrboot(tree, x, replicates = 3, groups = groups)
    if (is.null(ref)) ref <- boot
    expect_identical(boot$support, ref$support)
    expect_identical(boot$membership, ref$membership)
    expect_identical(boot$jaccard[, 1], ref$jaccard[, 1])
  }
  expect_identical(boot$groups$group, c("b", "a"))
  # One group, and one group per item: every replicate recovers them.
  for (k in c(1, 40)) {
    boot <- lrboot(tree, x, replicates = 2, groups = k)
    expect_true(all(boot$jaccard == 1))
    expect_equal(boot$groups$items, rep(40 / k, k))
  }
})

test_that("bad arguments are refused with errors that name them", {
  x <- supportCounts(c(10, 10), c(2, 20), 5, 8, seed = 4)
  tree <- lrclust(x, resolution = 1, diss = "none")
  cases <- list(
    list(args = list(replicates = 0), error = "'replicates' must be a single whole number"),
    list(args = list(replicates = 2.5), error = "'replicates' must be a single whole number"),
    list(args = list(replicates = "9"), error = "'replicates' must be a single whole number"),
    list(args = list(replicates = NA), error = "'replicates' must be a single whole number"),
    list(args = list(groups = 0), error = "'groups' must be a number of groups from 1 to 20"),
    list(args = list(groups = 21), error = "'groups' must be a number of groups from 1 to 20"),
    list(args = list(groups = 1:19), error = "'groups' must be NULL, a number of groups"),
    list(args = list(groups = c(NA, 1:19)), error = "'groups' must be NULL, a number of groups"),
    list(args = list(groups = list(1)), error = "'groups' must be NULL, a number of groups"),
    list(args = list(threads = 0), error = "'threads' must be a single whole number"),
    list(args = list(progress = NA), error = "'progress' must be a single TRUE or FALSE"),
    list(args = list(resolution = -1), error = "'resolution' must be a single finite number"),
    list(args = list(x = x[-1, ]), error = "'x' must hold the 20 items of 8 observations"),
    list(args = list(x = x + 1), error = "'x' does not give back the tree's heights"),
    list(args = list(tree = unclass(tree)), error = "'tree' must be an object of class"),
    list(args = list(tree = rescaleHeights(tree)),
         error = "'tree' must be a tree returned by lrclust()")
  )
  for (case in cases) {
    args <- list(tree = tree, x = x, replicates = 2)
    args[names(case$args)] <- case$args
    expect_error(do.call(lrboot, args), case$error, fixed = TRUE, info = case$error)
  }
  expect_error(summary(lrboot(tree, x, replicates = 1), top = -1), "'top' must be",
               fixed = TRUE)
})

test_that("the native replicate refuses what does not fit instead of crashing", {
  x <- c(1, 2, 0, 4, 5, 6)
  tree <- lrclust(x, perItem = 2, diss = "none", resolution = 0)$merge
  settings <- list(criterion = "zero-inflated", threads = 1L, resolution = 0)
  replicate <- function(times = c(1L, 1L), merge = tree, values = x, dim = 3L) {
    .Call("Korvanthel_replicate", values, dim, 2L, times, settings, merge, PACKAGE = "Korvanthel")
  }
  expect_identical(replicate()$found, c(TRUE, TRUE))
  expect_identical(replicate()$merge, tree)
  cases <- list(
    list(call = quote(replicate(times = 2L)), error = "'multiplicity' must hold one count"),
    list(call = quote(replicate(times = c(3L, -1L))), error = "must not be negative"),
    list(call = quote(replicate(times = c(1, 1))), error = "'multiplicity' must be integers"),
    list(call = quote(replicate(merge = matrix(c(-1L, -1L, -2L, -3L), 2))),
         error = "'merge' must join every item and step once"),
    list(call = quote(replicate(merge = matrix(c(-1L, 2L, -2L, -3L), 2))),
         error = "'merge' must join items or earlier steps"),
    list(call = quote(replicate(merge = matrix(c(-1, 1, -2, -3), 2))),
         error = "'merge' must be an integer matrix of two columns"),
    list(call = quote(replicate(merge = matrix(c(-1L, -2L), 1))),
         error = "'merge' must be a tree of the 'dim' items"),
    list(call = quote(replicate(values = x[1:4])), error = "'x' must hold at least"),
    list(call = quote(.Call("Korvanthel_branchSpans", 1:3, PACKAGE = "Korvanthel")),
         error = "'merge' must be an integer matrix of two columns")
  )
  for (case in cases) expect_error(eval(case$call), case$error, fixed = TRUE, info = case$error)
  # Items 1 and 2, then item 3: the leaves in this order.
  spans <- .Call("Korvanthel_branchSpans", matrix(c(-1L, 1L, -2L, -3L), 2),
                 PACKAGE = "Korvanthel")
  expect_identical(spans, list(position = c(1L, 2L, 3L), first = c(1L, 1L), last = c(2L, 3L)))
})

test_that("the bar over the replicates names them and the time left, on standard error", {
  bar <- Korvanthel:::replicateBar(1000, TRUE)
  text <- character(0)
  deadline <- Sys.time() + 60
  done <- 0
  while (Sys.time() < deadline &&
         !any(grepl("replicates, [0-9]+ (s|min [0-9]+ s|h [0-9]+ min) left", text))) {
    done <- min(done + 1, 999)
    text <- c(text, capture.output(bar$update(done), type = "message"))
  }
  expect_match(text, "\\|[= ]+\\| +[0-9]+% replicates, ", all = FALSE)
  expect_match(capture.output(bar$close(), type = "message"), "^$")
  quiet <- Korvanthel:::replicateBar(10, FALSE)
  expect_identical(capture.output(quiet$update(10), quiet$close(), type = "message"),
                   character(0))
})

test_that("an interrupt stops a long run of replicates and leaves the session working", {
  skip_on_cran()
  child <- startChild(c(
    "library(Korvanthel)",
    "set.seed(1)",
    "x <- matrix(rpois(3000 * 10, rep(c(1, 4), each = 1500)), ncol = 10)",
    "tree <- lrclust(x, diss = 'none', resolution = 1, threads = 1)",
    "cat('started\\n'); flush(stdout())",
    "res <- tryCatch(lrboot(tree, x, replicates = 100000, progress = TRUE, threads = 1),",
    "                interrupt = function(e) 'interrupted')",
    "cat('after the call:', if (is.character(res)) res else 'finished', '\\n')",
    "y <- lrboot(lrclust(x[1:50, ], resolution = 1), x[1:50, ], replicates = 2, groups = 2)",
    "cat('still working:', y$replicates, '\\n')"
  ))
  on.exit(child$child$kill(), add = TRUE)
  expect_true(waitFor(child, function(s) grepl("started", s$out), 120))
  expect_true(waitFor(child, function(s) grepl("replicates, .* left", s$err), 300),
              info = child$err)
  child$child$interrupt()
  expect_true(waitFor(child, function(s) grepl("still working: 2", s$out), 120),
              info = child$err)
  expect_match(child$out, "after the call: interrupted")
  expect_no_match(child$out, "|", fixed = TRUE)
})
