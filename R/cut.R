#' Cut a likelihood-ratio tree where the likelihood says to stop
#'
#' Chooses the number of groups of a tree from [lrclust()] by the length of
#' a two-part description of the data (minimum description length), which
#' charges for the parameters of every group *and* for the assignment of the
#' items to the groups, and returns the memberships as [stats::cutree()]
#' does: a cut of the tree, `cutree(tree, k)` for the `k` chosen. The rule
#' needs only the tree; given the data as well, it calibrates itself to
#' values that are not Gaussian, such as counts, and copes with items too
#' sparse to fit (see below).
#'
#' @section The rule:
#' Take \eqn{n} items of \eqn{r} observations each and a partition of them
#' into \eqn{k} groups, group \eqn{j} with \eqn{m_j} items, \eqn{N_j = r m_j}
#' observations and the maximised log-likelihood \eqn{L_j} of the tree's
#' criterion. Describing the data through the partition takes
#' \deqn{\mathrm{DL}(k) = -\sum_j L_j + \frac{p}{2}\sum_j \log N_j +
#'   \log{n-1 \choose k-1} + \log\frac{n!}{m_1! \cdots m_k!}}{DL(k) =
#'   -sum L_j + p/2 sum log N_j + log choose(n - 1, k - 1) +
#'   log(n! / (m_1! ... m_k!))}
#' nats: the data given each group's fitted distribution; the \eqn{p}
#' parameters of each group, each to the precision \eqn{1/\sqrt{N_j}}{1 /
#' sqrt(N_j)} its data allow (\eqn{p = 3} for the zero-inflated Gaussian:
#' share of zeros, mean and variance; \eqn{p = 2} for the Gaussian); the
#' group sizes, one of the \eqn{{n-1 \choose k-1}}{choose(n - 1, k - 1)}
#' ways to write \eqn{n} as a sum of \eqn{k} positive parts; and which items
#' make up each group, one of the \eqn{n!/\prod_j m_j!}{n! / prod m_j!}
#' assignments with these sizes. The tree is cut into the \eqn{k} groups of
#' least \eqn{\mathrm{DL}(k)}{DL(k)}, \eqn{k} running from 1 to
#' `maxClusters` (the fewest groups on a tie).
#'
#' The last two terms, the description of the assignment, are what a
#' BIC-type penalty of \eqn{\frac{p}{2}\log(\mathrm{observations})}{p/2
#' log(observations)} per group lacks, and why that penalty cuts too many
#' groups. The tree splits every group in the way that loses the most
#' likelihood among a great many possible splits, so even a homogeneous group
#' splits with a gain far above that of one split fixed in advance.
#' Splitting a group of \eqn{m = a + b} items into \eqn{a} and \eqn{b} adds
#' \eqn{\log{m \choose a}}{log choose(m, a)} to the assignment term: the
#' logarithm of the number \eqn{M} of splits of these sizes the tree could
#' have chosen from. Twice the gain of a split fixed in advance in a
#' homogeneous group is asymptotically \eqn{\chi^2_p}{chi-squared with p
#' degrees of freedom}, whose upper tail falls by a factor \eqn{e} per unit
#' of gain; by a union bound the best of \eqn{M} splits then exceeds
#' \eqn{\log M + t}{log M + t} with a probability of the order of
#' \eqn{e^{-t}} at most. Charging \eqn{\log M}{log M} for the split makes up
#' for the search, and the parameter term supplies the margin \eqn{t}. A
#' split into a small and a large part is charged little, so small distinct
#' groups are still found.
#'
#' Nothing else is needed from the data: undoing the merge of clusters
#' \eqn{A} and \eqn{B} raises \eqn{\sum_j L_j}{sum L_j} by that merge's
#' height \eqn{h = L_A + L_B - L_{A \cup B}}{h = L_A + L_B - L_(A+B)}, so
#' \eqn{\mathrm{DL}(k) - \mathrm{DL}(1)}{DL(k) - DL(1)} is
#' \eqn{\log{n-1 \choose k-1}}{log choose(n - 1, k - 1)} plus, summed over
#' the last \eqn{k - 1} merges of the tree (those that [stats::cutree()]
#' undoes to make \eqn{k} groups),
#' \deqn{-h + \frac{p}{2}\log\frac{N_A N_B}{N_A + N_B} +
#'   \log{m_A + m_B \choose m_A}.}{-h + p/2 log(N_A N_B / (N_A + N_B)) +
#'   log choose(m_A + m_B, m_A).}
#' The merges are taken in the order in which they were made, not by height,
#' so a tree with inversions is cut as `cutree(tree, k = )` cuts it. (With
#' `zi = FALSE` and zeros in the data the heights are not differences of one
#' log-likelihood per cluster, and the sum of the heights of the merges kept
#' stands for \eqn{-\sum_j L_j}{-sum L_j}.)
#'
#' @section Values that are not Gaussian (counts):
#' The charges rest on the criterion's own model, Gaussian non-zero values:
#' twice the gain of a split fixed in advance is then asymptotically
#' \eqn{\chi^2}{chi-squared}. For other values it is not. The share of
#' zeros is a binomial fit whatever the values, and the part of the gain that
#' compares means behaves as with Gaussian values (the central limit
#' theorem); the part that compares variances does not: the spread of an
#' item's variance depends on the kurtosis of its values, and the estimates
#' of mean and variance are correlated when the values are skewed, as counts
#' are. For the Gaussian scores of mean and variance, the covariance in units
#' of the information a Gaussian fit assumes is, with skewness
#' \eqn{\gamma}{g} and excess kurtosis \eqn{\kappa}{e},
#' \deqn{\left(\begin{array}{cc} 1 & \gamma/\sqrt{2} \\ \gamma/\sqrt{2} &
#'   1 + \kappa/2 \end{array}\right),}{[1, g / sqrt(2); g / sqrt(2), 1 +
#'   e / 2],}
#' and twice the gain is asymptotically a sum of \eqn{\chi^2_1}{chi-squared
#' (1)} terms weighted by its eigenvalues, whose upper tail falls by a factor
#' \eqn{e} per \eqn{\lambda}{lambda} units of gain, \eqn{\lambda}{lambda}
#' the largest eigenvalue: 1 for Gaussian values, 2 for Poisson counts near
#' 2, 3 to 6 for typical negative-binomial counts. Given `x`, `lrcut()`
#' estimates \eqn{\gamma}{g} and \eqn{\kappa}{e} within the items (each
#' item's unbiased cumulant estimates of its non-zero values, items of four
#' or more, averaged with their numbers of values as weights, so that
#' differences between groups do not count) and divides every height by
#' \eqn{\lambda}{lambda} before applying the rule: the gains are then
#' measured in the units the charges assume, as a quasi-likelihood divides
#' its deviances by a dispersion. Where the values look Gaussian (the
#' Jarque-Bera statistic of these estimates below its 99 % point) the
#' heights are taken as they are, so that Gaussian data are cut as without
#' `x`. The factor, skewness and kurtosis are in the attribute
#' `calibration`. Without `x` the heights are taken as they are; on counts
#' this over-splits, so give `x` there.
#'
#' @section Items too sparse to fit:
#' An item with a single non-zero value or with non-zero values all equal
#' has a standard deviation of zero and an unbounded likelihood, which the
#' criterion caps by taking \eqn{\log\sigma = -40}{log sigma = -40}: such
#' an item gains about 40 per non-zero value by standing alone, far more than
#' any charge above, so on the tree alone each becomes a group of its own.
#' An item of two non-zero values is fitted exactly (a Gaussian fitted to two
#' values puts them at its mean plus and minus one standard deviation): its
#' likelihood measures only how close the two happen to lie, and the chance
#' that it gains more than \eqn{t} by standing alone falls off like
#' \eqn{e^{-t/2}}, not \eqn{e^{-t}} as the charges allow for.
#'
#' Give `x`, the data the tree was built from, to leave these items out of
#' the choice: every item with fewer than three non-zero values, or, unless
#' the tree has a `resolution` (see [lrclust()]), with non-zero values all
#' equal (the values compared, not their variance: six values of 1.1 have
#' a one-pass variance of \eqn{4.4 \cdot 10^{-16}}{4.4e-16}). The rule is
#' then applied to the tree of the other items (the same merges in the same
#' order, with these items left out and every height recomputed from the
#' data without them).
#' An item left out takes the group of the first cluster of fitted items its
#' branch of the tree joins, so that the groups remain a cut of the tree.
#' Where that cluster lies above the cut (its items in several groups), no
#' cut places the item: it then joins the chosen group whose likelihood its
#' merge lowers the least, and the result says so (attribute `offCut`, the
#' numbers of these items, and in `print()`): for those items, and only
#' those, the groups are not `cutree(tree, k)`. Without a resolution, items
#' of equal counts stand apart near the top of the tree and end up there;
#' give `resolution = 1` to [lrclust()] for counts. Items without any
#' non-zero value are left out too, although with `zi = TRUE` their
#' likelihood is bounded: kept beside the others, they would stand apart by
#' the gap that leaving out the items with one or two non-zero values opens
#' in the shares of zeros. Where no item is left out and the values look
#' Gaussian, giving `x` changes nothing.
#'
#' @section What the rule trusts:
#' The calibration takes one factor for the whole tree, from the shape of the
#' values within items. Where groups differ in shape, the factor is their
#' average, and the rule is conservative for the groups of milder shape.
#' `print()` shows the margin by which the chosen number beats the next best
#' and `plot()` the whole criterion: a flat criterion is a weak choice.
#'
#' @param tree A tree returned by [lrclust()]: an object of class `hclust`
#'   with the `method` and `perItem` that [lrclust()] records.
#' @param x Optional: the data the tree was built from, in any form
#'   [lrclust()] takes (for a vector of blocks, `perItem` is that of the
#'   tree). It serves to leave out items too sparse to fit and to calibrate
#'   the rule to values that are not Gaussian. It must give back the tree's
#'   heights. A sparse matrix is read as [lrclust()] reads it, without a
#'   dense copy.
#' @param maxClusters Largest number of groups considered; by default as many
#'   as there are items.
#' @param resolution The resolution the tree was built with (see
#'   [lrclust()]); by default the one it records. It matters only with `x`.
#' @inheritParams lrclust
#' @return An object of class `"lrcut"`: an integer vector with the group of
#'   each item, numbered in order of first appearance as by
#'   [stats::cutree()] and named by the tree's labels when it has them, equal
#'   to `cutree(tree, k = nClusters)` but for the items in `offCut`. Its
#'   attributes:
#'   \item{nClusters}{the number of groups chosen;}
#'   \item{criterion}{\eqn{\mathrm{DL}(k) - \mathrm{DL}(1)}{DL(k) - DL(1)}
#'     for \eqn{k = 1, 2, \dots}{k = 1, 2, ...} up to `maxClusters` (named by
#'     \eqn{k}), the least of which gives `nClusters`; with `x` given,
#'     \eqn{n} and the largest \eqn{k} count only the items that take part
#'     in the choice, and the heights are divided by the calibration factor;}
#'   \item{calibration}{a list of `factor` (the divisor of the heights, 1
#'     without `x`), `skewness`, `kurtosis` and `values` (how many values
#'     they were estimated from);}
#'   \item{fitted}{per item, whether it took part in the choice;}
#'   \item{offCut}{the items whose group no cut gives (see "Items too
#'     sparse to fit").}
#'
#'   `print()` shows the number of groups, the margin to the next best
#'   number and the group sizes; `summary()` a table of the groups and of the
#'   best numbers of groups; `plot()` draws the criterion against the number
#'   of groups, the choice marked; `as.integer()` gives the bare
#'   memberships.
#' @seealso [lrclust()], [stats::cutree()]; [Korvanthel-package] for the
#'   criteria.
#' @examples
#' # Three kinds of items: zero-inflated values that differ in their share of
#' # zeros or in their level.
#' set.seed(1)
#' draw <- function(items, zeros, mean) {
#'   x <- matrix(rnorm(items * 30, mean), items, 30)
#'   x[runif(length(x)) < zeros] <- 0
#'   x
#' }
#' x <- rbind(draw(40, 0.1, 3), draw(40, 0.6, 3), draw(40, 0.3, 7))
#' tree <- lrclust(x)
#' groups <- lrcut(tree)
#' groups
#' table(as.integer(groups), kind = rep(1:3, each = 40))
#' plot(groups, maxClusters = 10)
#'
#' # Counts: three levels of expression, negative-binomial. The rule is
#' # calibrated from the data given beside the tree.
#' counts <- matrix(rnbinom(60 * 50, mu = rep(c(0.5, 4, 30), each = 20), size = 1.5),
#'                  nrow = 60)
#' tree <- lrclust(counts, resolution = 1, threads = 2)
#' cut <- lrcut(tree, counts)
#' cut
#' summary(cut)
#' identical(as.integer(cut), as.vector(cutree(tree, k = attr(cut, "nClusters"))))
#'
#' # The sunspot years: quiet years have months without any sunspot, one
#' # year has none at all.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE, threads = 2)
#' groups <- lrcut(tree, years)
#' attr(groups, "nClusters")
#' round(tapply(rowMeans(years), groups, mean))
#' @export
lrcut <- function(tree, x = NULL, maxClusters = NULL, resolution = NULL, assay = "counts") {
  if (inherits(tree, "hclust")) checkTree(tree)
  zi <- treeCriterion(tree)
  n <- nrow(tree$merge) + 1L
  if (!is.null(maxClusters) &&
      (!is.numeric(maxClusters) || length(maxClusters) != 1L || is.na(maxClusters) ||
       maxClusters != round(maxClusters) || maxClusters < 1)) {
    stop("'maxClusters' must be a single whole number of at least 1", call. = FALSE)
  }
  if (is.null(resolution)) resolution <- if (is.null(tree$resolution)) 0 else tree$resolution
  checkResolution(resolution)
  perItem <- tree$perItem
  if (is.null(x)) {
    cut <- list(merge = tree$merge, height = tree$height, kept = rep(TRUE, n),
                step = seq_len(n - 1L))
    shape <- noShape()
  } else {
    item <- itemStatistics(tree, asItemMatrix(x, assay), perItem, resolution)
    cut <- dataTree(tree, item, zi, resolution)
    shape <- valueShape(item, cut$kept)
  }
  kept <- sum(cut$kept)
  maxClusters <- as.integer(min(maxClusters, max(kept, 1L)))
  criterion <- descriptionLength(cut$merge, cut$height / shape$factor, perItem,
                                 if (zi) 3 else 2, maxClusters)
  k <- which.min(criterion)
  groups <- rep(1L, n)
  offCut <- integer(0)
  if (kept >= 1L && kept < n) {
    placed <- placeLeftOut(tree$merge, cut, k, n)
    groups <- placed$groups
    offCut <- placed$offCut
    if (length(offCut)) groups[offCut] <- closestGroups(item, groups, cut$kept, zi, offCut)
  } else if (kept >= 2L) {
    groups <- stats::cutree(list(merge = cut$merge), k = k)
  }
  # Numbered by first appearance, as cutree() numbers its groups.
  groups <- match(groups, unique(groups))
  names(groups) <- tree$labels
  structure(groups, nClusters = as.integer(k), criterion = criterion,
            calibration = shape, fitted = cut$kept, offCut = offCut, class = "lrcut")
}

# TRUE for the zero-inflated criterion, FALSE for the Gaussian one, read from
# the method lrclust() records.
treeCriterion <- function(tree) {
  ok <- inherits(tree, "hclust") && is.matrix(tree$merge) && ncol(tree$merge) == 2L &&
    nrow(tree$merge) >= 1L && length(tree$height) == nrow(tree$merge) &&
    is.character(tree$method) && length(tree$method) == 1L && !is.na(tree$method) &&
    is.numeric(tree$perItem) && length(tree$perItem) == 1L && !is.na(tree$perItem)
  if (ok && grepl("zero-inflated", tree$method, fixed = TRUE)) return(TRUE)
  if (ok && grepl("Gaussian", tree$method, fixed = TRUE)) return(FALSE)
  stop("'tree' must be a tree returned by lrclust()", call. = FALSE)
}

# A merge table as hclust() writes it: row s joins two of the items -1..-n
# and the clusters of the earlier rows 1..s-1, every item and every cluster
# but the last joined exactly once; the heights numbers.
checkMergeTable <- function(merge, height, n) {
  bad <- function(what) {
    stop(sprintf("'tree' has a corrupt merge table: %s", what), call. = FALSE)
  }
  if (!is.numeric(merge)) bad("its entries must be numbers")
  if (anyNA(merge) || any(merge != round(merge))) bad("its entries must be whole numbers")
  if (!is.numeric(height) || anyNA(height)) bad("'height' must hold a number per merge")
  steps <- n - 1L
  items <- -merge[merge < 0]
  if (any(merge == 0) || any(items > n)) {
    bad(sprintf("items are numbered -1 to -%d and clusters 1 to %d", n, steps - 1L))
  }
  step <- row(merge)[merge > 0]
  clusters <- merge[merge > 0]
  if (any(clusters >= step)) bad("a row names a cluster formed in the same or a later row")
  if (!all(tabulate(items, nbins = n) == 1L)) bad("every item must be joined exactly once")
  if (!all(tabulate(clusters, nbins = steps) == c(rep(1L, steps - 1L), 0L))) {
    bad("every cluster but the last must be joined exactly once")
  }
}

# The charges of the description length rest on Gaussian values; no data,
# no correction.
noShape <- function() list(factor = 1, skewness = NA_real_, kurtosis = NA_real_, values = 0)

# DL(k) - DL(1) for k = 1 .. maxClusters, from a tree of all the items the
# rule counts.
descriptionLength <- function(merge, height, perItem, parameters, maxClusters) {
  n <- length(height) + 1L
  criterion <- numeric(maxClusters)
  if (maxClusters >= 2L) {
    sizes <- childSizes(merge)
    a <- sizes[, 1]
    b <- sizes[, 2]
    undo <- -height + parameters / 2 * log(a * b * perItem / (a + b)) + lchoose(a + b, a)
    # Going from k - 1 to k groups undoes the last merge still made.
    last <- rev(undo)[seq_len(maxClusters - 1L)]
    k <- seq_len(maxClusters - 1L) + 1L
    criterion[-1L] <- cumsum(last) + lchoose(n - 1, k - 1)
  }
  names(criterion) <- seq_len(maxClusters)
  criterion
}

# Items in the two clusters each merge joins.
childSizes <- function(merge) {
  steps <- nrow(merge)
  size <- left <- right <- numeric(steps)
  for (s in seq_len(steps)) {
    l <- merge[s, 1]
    r <- merge[s, 2]
    left[s] <- if (l < 0) 1 else size[l]
    right[s] <- if (r < 0) 1 else size[r]
    size[s] <- left[s] + right[s]
  }
  cbind(left, right)
}

# Values read between two checks for an interrupt: R's loops poll only every
# thousand turns, and a turn over long vectors can take long.
chunkValues <- 2^18

pollInterrupt <- function() invisible(.Call("Korvanthel_poll", PACKAGE = "Korvanthel"))

# Per item, what the criterion sees (observations n, zeros z, non-zero
# values k, their mean and one-pass variance plus the rounding variance, the
# sums formed in the items' order as the clustering forms them) and, of the
# non-zero values, the sums of the second to fourth powers of their
# deviations from the item's mean and whether they are all one value
# (`equal`: each compared with the item's first, not told by a variance,
# whose one-pass value need not be 0). x is read as lrclust() reads it: a
# sparse matrix through its slots and the native row sums, without a dense
# copy.
itemStatistics <- function(tree, x, perItem, resolution) {
  n <- nrow(tree$merge) + 1L
  shaped <- is.matrix(x) || is.data.frame(x) || isS4(x)
  data <- itemBlocks(x, if (shaped) NULL else perItem, function(...) invisible())
  if (data$dim != n || data$perItem != perItem) {
    stop(sprintf(paste("'x' must hold the %d items of %d observations the tree was built",
                       "from, not %d items of %d"), n, perItem, data$dim, data$perItem),
         call. = FALSE)
  }
  stats <- if (data$layout == "sparse") {
    sparseStatistics(data$values)
  } else {
    denseStatistics(data$values, n, perItem)
  }
  if (resolution > 0) {
    has <- stats$k > 0L
    stats$var[has] <- stats$var[has] + resolution^2 / 12
  }
  stats
}

# Value j of every item at a time, so that the sums run over each item's
# values in order, as the clustering forms them, with vectors as long as the
# items are many.
denseStatistics <- function(values, n, perItem) {
  pollEvery <- max(1L, chunkValues %/% n)
  valuesAt <- function(j) values[seq.int(j, by = perItem, length.out = n)]
  sum <- sumSq <- numeric(n)
  zeros <- integer(n)
  for (j in seq_len(perItem)) {
    v <- valuesAt(j)
    sum <- sum + v
    sumSq <- sumSq + v * v
    zeros <- zeros + (v == 0)
    if (j %% pollEvery == 0L) pollInterrupt()
  }
  nonZero <- perItem - zeros
  mean <- ifelse(nonZero > 0L, sum / nonZero, 0)
  var <- ifelse(nonZero > 0L, sumSq / nonZero - mean * mean, 0)
  d2 <- d3 <- d4 <- numeric(n)
  reference <- rep(NA_real_, n)
  differs <- logical(n)
  for (j in seq_len(perItem)) {
    v <- valuesAt(j)
    nonZeroHere <- v != 0
    d <- (v - mean) * nonZeroHere
    square <- d * d
    d2 <- d2 + square
    d3 <- d3 + square * d
    d4 <- d4 + square * square
    first <- nonZeroHere & is.na(reference)
    reference[first] <- v[first]
    differs <- differs | (nonZeroHere & v != reference)
    if (j %% pollEvery == 0L) pollInterrupt()
  }
  list(n = rep(as.double(perItem), n), z = as.double(zeros), k = nonZero, mean = mean,
       var = var, equal = nonZero > 0L & !differs, d2 = d2, d3 = d3, d4 = d4)
}

# The same from the slots of a sparse matrix whose rows are the items: the
# native row sums give what the criterion sees, a second native pass over
# the stored entries the rest. Stored zeros are zeros.
sparseStatistics <- function(slots) {
  rows <- slots$Dim[1]
  columns <- slots$Dim[2]
  sums <- .Call("Korvanthel_sparseSums", slots, PACKAGE = "Korvanthel")
  k <- sums$nonZero
  mean <- ifelse(k > 0L, sums$sum / k, 0)
  var <- ifelse(k > 0L, sums$sumOfSquares / k - mean * mean, 0)
  shape <- .Call("Korvanthel_sparseRowShape", slots, mean, PACKAGE = "Korvanthel")
  # Counts as doubles: a cluster's can pass R's integers.
  list(n = rep(as.double(columns), rows), z = as.double(columns) - k, k = as.integer(k),
       mean = mean, var = var, equal = k > 0L & !shape$differs, d2 = shape$squares,
       d3 = shape$cubes, d4 = shape$fourthPowers)
}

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

# The tree as the rule sees it given the data: the merges among the items
# that can be fitted ("kept"), renumbered 1, 2, ... in their original
# order, each loss recomputed from the data for the clusters of kept items
# it joins ("step" is the row of the tree each comes from). Along the way
# the tree's own heights are recomputed to check that x is the data it was
# built from.
dataTree <- function(tree, item, zi, resolution) {
  merge <- tree$merge
  n <- nrow(merge) + 1L
  steps <- n - 1L
  # Nodes: items 1..n, then the cluster of step s as n + s.
  left <- ifelse(merge[, 1] < 0, -merge[, 1], n + merge[, 1])
  right <- ifelse(merge[, 2] < 0, -merge[, 2], n + merge[, 2])
  whole <- poolAlongTree(item, left, right, n, rep(TRUE, n))
  recomputed <- criterionLoss(rowOf(whole, left), rowOf(whole, right), zi)
  heights <- tree$height
  mismatch <- !(abs(recomputed - heights) <= 1e-6 * pmax(1, abs(heights)))
  if (any(mismatch)) {
    first <- which(mismatch)[1]
    stop(sprintf(paste("'x' does not give back the tree's heights (merge %d: %g, not %g):",
                       "it must be the data the tree was built from%s"),
                 first, recomputed[first], heights[first],
                 if (resolution > 0 || !is.null(tree$resolution)) ", with its resolution" else ""),
         call. = FALSE)
  }
  # Too few non-zero values to say anything of spread (no more than the
  # Gaussian has parameters), or, without a resolution, none that differ.
  # Equal values are told by comparing the values, not by the one-pass
  # variance, which need not be 0 for them.
  kept <- item$k >= 3L & (resolution > 0 | !item$equal)
  part <- poolAlongTree(item, left, right, n, kept)
  # The cluster of the restricted tree each node stands for: -item, +row of
  # the restricted tree, or 0 for none.
  hasKept <- c(kept, logical(steps))
  for (s in seq_len(steps)) hasKept[n + s] <- hasKept[left[s]] || hasKept[right[s]]
  joins <- which(hasKept[left] & hasKept[right])
  stands <- integer(n + steps)
  stands[which(kept)] <- -seq_len(sum(kept))
  restricted <- matrix(0L, length(joins), 2L)
  made <- 0L
  for (s in seq_len(steps)) {
    a <- stands[left[s]]
    b <- stands[right[s]]
    if (a != 0L && b != 0L) {
      made <- made + 1L
      restricted[made, ] <- c(a, b)
      stands[n + s] <- made
    } else {
      stands[n + s] <- a + b
    }
  }
  list(merge = restricted,
       height = criterionLoss(rowOf(part, left[joins]), rowOf(part, right[joins]), zi),
       kept = kept, step = joins, stands = stands, left = left, right = right)
}

# The statistics of every node of the tree (items 1..n, then the cluster of
# step s as n + s) over its items that are `members`.
poolAlongTree <- function(item, left, right, n, members) {
  steps <- length(left)
  # Counts as doubles: a cluster of a sparse matrix can pass R's integers.
  size <- c(ifelse(members, item$n, 0), numeric(steps))
  zeros <- c(ifelse(members, item$z, 0), numeric(steps))
  nonZero <- c(ifelse(members, item$k, 0), numeric(steps))
  mean <- c(ifelse(members, item$mean, 0), numeric(steps))
  var <- c(ifelse(members, item$var, 0), numeric(steps))
  for (s in seq_len(steps)) {
    a <- left[s]
    b <- right[s]
    v <- n + s
    size[v] <- size[a] + size[b]
    zeros[v] <- zeros[a] + zeros[b]
    K <- nonZero[a] + nonZero[b]
    nonZero[v] <- K
    if (K > 0) {
      ka <- nonZero[a]
      kb <- nonZero[b]
      M <- (ka * mean[a] + kb * mean[b]) / K
      mean[v] <- M
      var[v] <- (kb * var[b] + ka * var[a] + kb * (mean[b] - M) * (mean[b] - M) +
                   ka * (mean[a] - M) * (mean[a] - M)) / K
    }
  }
  list(n = size, z = zeros, k = nonZero, mean = mean, var = var)
}

# The groups of the cut of the restricted tree into k, carried over to every
# item: an item left out takes the group of the cluster of fitted items its
# branch first joins in the tree, when that cluster lies within one group
# (at or below the cut); branches that join above the cut have no group of
# the cut, and their items are returned as offCut.
placeLeftOut <- function(merge, cut, k, n) {
  kept <- which(cut$kept)
  groups <- integer(n)
  groups[kept] <- if (length(kept) >= 2L) stats::cutree(list(merge = cut$merge), k = k) else 1L
  steps <- n - 1L
  restricted <- nrow(cut$merge)
  # Rows of the restricted tree still made in the cut (the last k - 1 are
  # undone), and a fitted item of each.
  within <- seq_len(restricted) <= restricted - (k - 1L)
  member <- integer(restricted)
  for (r in seq_len(restricted)) {
    a <- cut$merge[r, 1]
    member[r] <- if (a < 0) kept[-a] else member[a]
  }
  groupOf <- function(stand) {
    if (stand < 0L) return(groups[kept[-stand]])
    if (within[stand]) groups[member[stand]] else NA_integer_
  }
  # Top down: a node without fitted items takes the group its branch
  # joins.
  nodeGroup <- rep(NA_integer_, n + steps)
  for (s in rev(seq_len(steps))) {
    a <- cut$left[s]
    b <- cut$right[s]
    sa <- cut$stands[a]
    sb <- cut$stands[b]
    if (sa == 0L) nodeGroup[a] <- if (sb == 0L) nodeGroup[n + s] else groupOf(sb)
    if (sb == 0L) nodeGroup[b] <- if (sa == 0L) nodeGroup[n + s] else groupOf(sa)
  }
  out <- which(!cut$kept)
  groups[out] <- nodeGroup[out]
  offCut <- out[is.na(groups[out])]
  list(groups = groups, offCut = offCut)
}

# The best numbers of groups after the chosen one, by criterion.
runnersUp <- function(criterion, count) {
  order <- order(criterion, seq_along(criterion))
  utils::head(order, count)
}

#' @rdname lrcut
#' @param ... Ignored, or for `plot()` further graphical parameters.
#' @export
print.lrcut <- function(x, ...) {
  criterion <- attr(x, "criterion")
  k <- attr(x, "nClusters")
  best <- runnersUp(criterion, 2L)
  fitted <- attr(x, "fitted")
  offCut <- attr(x, "offCut")
  calibration <- attr(x, "calibration")
  cat(sprintf("lrcut: %d group%s of %d items", k, if (k > 1) "s" else "", length(x)))
  if (length(best) > 1L) {
    cat(sprintf("; next best %d groups, %.1f nats longer\n", best[2],
                criterion[best[2]] - criterion[best[1]]))
  } else {
    cat(" (the only number considered)\n")
  }
  sizes <- tabulate(as.integer(x), nbins = max(1L, max(as.integer(x))))
  shown <- utils::head(sizes, 20L)
  cat("group sizes:", paste(shown, collapse = " "),
      if (length(sizes) > 20L) sprintf("... (%d more)", length(sizes) - 20L), "\n")
  if (!is.null(calibration) && calibration$factor != 1) {
    cat(sprintf(paste("heights divided by %.2f for values that are not Gaussian",
                      "(skewness %.2f, kurtosis %.2f)\n"),
                calibration$factor, calibration$skewness, calibration$kurtosis))
  }
  if (!is.null(fitted) && !all(fitted)) {
    cat(sprintf("%d item%s too sparse to fit took no part in the choice\n", sum(!fitted),
                if (sum(!fitted) > 1) "s" else ""))
  }
  if (length(offCut)) {
    cat(sprintf(paste("%d of them joined the tree above the cut and were put in the closest",
                      "group: for them the groups are not a cut (attr(, \"offCut\"))\n"),
                length(offCut)))
  }
  invisible(x)
}

#' @rdname lrcut
#' @param object An object returned by `lrcut()`.
#' @export
summary.lrcut <- function(object, ...) {
  groups <- as.integer(object)
  k <- max(1L, max(groups))
  fitted <- attr(object, "fitted")
  if (is.null(fitted)) fitted <- rep(TRUE, length(groups))
  offCut <- seq_along(groups) %in% attr(object, "offCut")
  table <- data.frame(group = seq_len(k), items = tabulate(groups, nbins = k),
                      fitted = tabulate(groups[fitted], nbins = k),
                      offCut = tabulate(groups[offCut], nbins = k))
  criterion <- attr(object, "criterion")
  best <- runnersUp(criterion, 5L)
  structure(list(nClusters = attr(object, "nClusters"), groups = table,
                 best = data.frame(k = best, criterion = unname(criterion[best]),
                                   behind = unname(criterion[best] - criterion[best[1]])),
                 calibration = attr(object, "calibration")),
            class = "summary.lrcut")
}

#' @rdname lrcut
#' @export
print.summary.lrcut <- function(x, ...) {
  cat(sprintf("lrcut: %d group%s\n", x$nClusters, if (x$nClusters > 1) "s" else ""))
  print(utils::head(x$groups, 20L), row.names = FALSE)
  if (nrow(x$groups) > 20L) cat(sprintf("... %d more groups\n", nrow(x$groups) - 20L))
  cat("best numbers of groups (description length minus that of a single group, in nats):\n")
  print(x$best, row.names = FALSE, digits = 6)
  cal <- x$calibration
  if (!is.null(cal) && cal$values > 0) {
    cat(sprintf("within-item shape: skewness %.2f, kurtosis %.2f (%.0f values); heights / %.2f\n",
                cal$skewness, cal$kurtosis, cal$values, cal$factor))
  }
  invisible(x)
}

#' @rdname lrcut
#' @param y Ignored.
#' @export
plot.lrcut <- function(x, y, maxClusters = NULL, ...) {
  criterion <- attr(x, "criterion")
  k <- attr(x, "nClusters")
  if (is.null(maxClusters)) maxClusters <- min(length(criterion), max(30L, 3L * k))
  shown <- seq_len(min(length(criterion), maxClusters))
  graphics::plot(shown, criterion[shown], type = "b", pch = 20, xlab = "number of groups k",
                 ylab = "DL(k) - DL(1), nats", ...)
  graphics::abline(v = k, lty = 2, col = "red")
  graphics::points(k, criterion[k], pch = 19, cex = 1.6, col = "red")
  graphics::mtext(sprintf("chosen: k = %d", k), side = 3, line = 0.2, col = "red")
  invisible(x)
}

#' @rdname lrcut
#' @export
as.integer.lrcut <- function(x, ...) as.vector(unclass(x), "integer")
# The group, among those the kept items form, whose merge with each of
# `items` loses the least likelihood.
closestGroups <- function(item, groups, kept, zi, items) {
  g <- groups[kept]
  members <- rowOf(item, which(kept))
  total <- function(v) as.vector(rowsum(v, g, reorder = TRUE))
  K <- total(members$k)
  mean <- total(members$k * members$mean) / K
  # Within plus between sums of squares: no cancellation of large means.
  spread <- members$k * members$var + members$k * (members$mean - mean[g])^2
  group <- list(n = total(members$n), z = total(members$z), k = K, mean = mean,
                var = total(spread) / K)
  vapply(items, function(i) {
    one <- lapply(rowOf(item, i), rep, length(K))
    which.min(criterionLoss(group, one, zi))
  }, integer(1))
}

rowOf <- function(stats, i) lapply(stats, `[`, i)

# Pooled statistics of two clusters, mean and variance weighted by the
# non-zero counts; a cluster without non-zero values weighs nothing.
# Vectorised over either side.
poolStatistics <- function(s1, s2) {
  K <- s1$k + s2$k
  k1 <- as.double(s1$k)
  k2 <- as.double(s2$k)
  M <- (k1 * s1$mean + k2 * s2$mean) / K
  V <- (k2 * s2$var + k1 * s1$var + k2 * (s2$mean - M) * (s2$mean - M) +
          k1 * (s1$mean - M) * (s1$mean - M)) / K
  list(n = s1$n + s2$n, z = s1$z + s2$z, k = K, mean = ifelse(K > 0L, M, 0),
       var = ifelse(K > 0L, V, 0))
}

guardedLog <- function(x) ifelse(abs(x) < 1e-16, -40, suppressWarnings(log(x)))

# Standard deviation, a variance pushed below zero by rounding counting as 0.
statSd <- function(v) sqrt(pmax(v, 0))

# Zero-inflated log-likelihood of clusters.
ziLoglik <- function(s) {
  p0 <- s$z / s$n
  gauss <- -s$k * guardedLog(statSd(s$var)) - (0.5 * log(2 * pi) + 0.5) * s$k
  bern <- ifelse(p0 > 0 & p0 < 1, s$k * guardedLog(1 - p0) + s$z * guardedLog(p0), 0)
  ifelse(p0 == 1, 0, bern + gauss)
}

# The merge loss the tree's criterion assigns to two clusters.
criterionLoss <- function(s1, s2, zi) {
  if (zi) {
    d <- ziLoglik(s1) + ziLoglik(s2) - ziLoglik(poolStatistics(s1, s2))
  } else {
    # The Gaussian criterion weighs the non-zero means and variances by the
    # total counts.
    N <- s1$n + s2$n
    mu <- (s1$n * s1$mean + s2$n * s2$mean) / N
    v <- (s2$n * s2$var + s1$n * s1$var + s2$n * (s2$mean - mu)^2 +
            s1$n * (s1$mean - mu)^2) / N
    d <- N * guardedLog(statSd(v)) - s1$n * guardedLog(statSd(s1$var)) -
      s2$n * guardedLog(statSd(s2$var))
  }
  ifelse(abs(d) < 1e-16, 0, d)
}

