#' Cut a likelihood-ratio tree where the likelihood says to stop
#'
#' Chooses the number of groups of a tree from [lrclust()] by the length of
#' a two-part description of the data (minimum description length), which
#' charges for the parameters of every group *and* for the assignment of the
#' items to the groups, and returns the memberships as [stats::cutree()]
#' does. The rule needs only the tree; given the data as well, it also copes
#' with items too sparse to fit (see below).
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
#' the choice: every item with fewer than three non-zero values, or with
#' non-zero values all equal. The rule is then applied to the tree of the
#' other items (the same merges in the same order, with these items left out
#' and every height recomputed from the data without them), and each item
#' left out joins the chosen group whose likelihood its merge lowers the
#' least. Items without any non-zero value are left out too, although with
#' `zi = TRUE` their likelihood is bounded: kept beside the others, they
#' would stand apart by the gap that leaving out the items with one or two
#' non-zero values opens in the shares of zeros. Where no item is left out,
#' giving `x` changes nothing.
#'
#' @section What the rule trusts:
#' The charges rest on the criterion's own model: Gaussian non-zero values.
#' Where the non-zero values have heavy tails or only a few distinct values
#' (small counts), the spread of items drawn from one distribution varies
#' more than that model allows, and the rule, like the tree, reads part of
#' that variation as groups. The `criterion` attribute shows how clear the
#' choice is.
#'
#' @param tree A tree returned by [lrclust()]: an object of class `hclust`
#'   with the `method` and `perItem` that [lrclust()] records.
#' @param x Optional: the data the tree was built from, in any form
#'   [lrclust()] takes (for a vector of blocks, `perItem` is that of the
#'   tree). It matters only when some items have fewer than three non-zero
#'   values or non-zero values all equal. It must give back the tree's
#'   heights.
#' @param maxClusters Largest number of groups considered; by default as many
#'   as there are items.
#' @return An integer vector with the group of each item, numbered in order
#'   of first appearance as by [stats::cutree()] and named by the tree's
#'   labels when it has them. Attribute `nClusters` is the number of groups
#'   chosen; attribute `criterion` holds
#'   \eqn{\mathrm{DL}(k) - \mathrm{DL}(1)}{DL(k) - DL(1)} for \eqn{k = 1,
#'   2, \dots}{k = 1, 2, ...} up to `maxClusters` (named by \eqn{k}), the
#'   least of which gives `nClusters`. With `x` given, \eqn{n} and the
#'   largest \eqn{k} count only the items that take part in the choice.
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
#' table(groups, kind = rep(1:3, each = 40))
#' plot(attr(groups, "criterion")[1:10], type = "b", xlab = "groups",
#'      ylab = "description length less that of one group")
#'
#' # The sunspot years: quiet years have months without any sunspot, one
#' # year has none at all.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE)
#' groups <- lrcut(tree, years)
#' attr(groups, "nClusters")
#' round(tapply(rowMeans(years), groups, mean))
#' @export
lrcut <- function(tree, x = NULL, maxClusters = NULL) {
  zi <- treeCriterion(tree)
  if (!is.null(maxClusters) &&
      (!is.numeric(maxClusters) || length(maxClusters) != 1L || is.na(maxClusters) ||
       maxClusters != round(maxClusters) || maxClusters < 1)) {
    stop("'maxClusters' must be a single whole number of at least 1", call. = FALSE)
  }
  perItem <- tree$perItem
  n <- nrow(tree$merge) + 1L
  cut <- if (is.null(x)) {
    list(merge = tree$merge, height = tree$height, kept = rep(TRUE, n))
  } else {
    dataTree(tree, x, zi, perItem)
  }
  kept <- sum(cut$kept)
  maxClusters <- as.integer(min(maxClusters, max(kept, 1L)))
  criterion <- descriptionLength(cut$merge, cut$height, perItem, if (zi) 3 else 2, maxClusters)
  k <- which.min(criterion)
  groups <- rep(1L, n)
  if (kept >= 2L) groups[cut$kept] <- stats::cutree(list(merge = cut$merge), k = k)
  if (kept >= 1L && kept < n) groups[!cut$kept] <- closestGroups(cut$stats, groups, cut$kept, zi)
  # Numbered by first appearance, as cutree() numbers its groups.
  groups <- match(groups, unique(groups))
  names(groups) <- tree$labels
  attr(groups, "nClusters") <- as.integer(k)
  attr(groups, "criterion") <- criterion
  groups
}

# TRUE for the zero-inflated criterion, FALSE for the Gaussian one, read from
# the method lrclust() records.
treeCriterion <- function(tree) {
  ok <- inherits(tree, "hclust") && is.matrix(tree$merge) && ncol(tree$merge) == 2L &&
    length(tree$height) == nrow(tree$merge) && is.character(tree$method) &&
    length(tree$method) == 1L && is.numeric(tree$perItem) && length(tree$perItem) == 1L
  if (ok && grepl("zero-inflated", tree$method, fixed = TRUE)) return(TRUE)
  if (ok && grepl("Gaussian", tree$method, fixed = TRUE)) return(FALSE)
  stop("'tree' must be a tree returned by lrclust()", call. = FALSE)
}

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

# The tree as the rule sees it given the data: the merges among the items
# not too sparse to fit ("kept"), renumbered 1, 2, ... in their original
# order, each loss recomputed from the data for the clusters of kept items
# it joins. Along the way the tree's own heights are recomputed to check that
# x is the data it was built from.
dataTree <- function(tree, x, zi, perItem) {
  # The per-item statistics below read a dense layout: a Matrix object is
  # made a base matrix first.
  if (isS4(x)) {
    needMatrixPackage(class(x)[1])
    x <- methods::as(x, "matrix")
  }
  shaped <- is.matrix(x) || is.data.frame(x)
  data <- itemBlocks(x, if (shaped) NULL else perItem, fitsInMemory("lrclust:none"))
  merge <- tree$merge
  n <- nrow(merge) + 1L
  if (data$dim != n || data$perItem != perItem) {
    stop(sprintf(paste("'x' must hold the %d items of %d observations the tree was built",
                       "from, not %d items of %d"), n, perItem, data$dim, data$perItem),
         call. = FALSE)
  }
  steps <- n - 1L
  # Nodes: items 1..n, then the cluster of step s as n + s.
  node <- function(v) ifelse(v < 0, -v, n + v)
  left <- node(merge[, 1])
  right <- node(merge[, 2])
  item <- blockStatistics(data$values, n, perItem)
  whole <- lapply(item, function(v) c(v, vector(typeof(v), steps)))
  for (s in seq_len(steps)) {
    pooled <- poolStatistics(rowOf(whole, left[s]), rowOf(whole, right[s]))
    for (f in names(whole)) whole[[f]][n + s] <- pooled[[f]]
  }
  recomputed <- criterionLoss(rowOf(whole, left), rowOf(whole, right), zi)
  heights <- tree$height
  mismatch <- !(abs(recomputed - heights) <= 1e-6 * pmax(1, abs(heights)))
  if (any(mismatch)) {
    first <- which(mismatch)[1]
    stop(sprintf(paste("'x' does not give back the tree's heights (merge %d: %g, not %g):",
                       "it must be the data the tree was built from"),
                 first, recomputed[first], heights[first]), call. = FALSE)
  }
  # Too sparse to fit: no more non-zero values than the Gaussian has
  # parameters, or none that differ. Such a fit says nothing about spread.
  kept <- item$k >= 3L & statSd(item$var) >= 1e-16
  # The same statistics over the kept items of each cluster only, and the
  # cluster of the restricted tree each node stands for: -item, +step, or 0
  # for none.
  part <- lapply(whole, function(v) {
    v[] <- 0
    v
  })
  for (f in names(part)) part[[f]][which(kept)] <- item[[f]][kept]
  stands <- integer(n + steps)
  stands[which(kept)] <- -seq_len(sum(kept))
  restricted <- matrix(0L, steps, 2L)
  joins <- matrix(0L, steps, 2L)
  made <- 0L
  for (s in seq_len(steps)) {
    a <- left[s]
    b <- right[s]
    v <- n + s
    if (stands[a] != 0L && stands[b] != 0L) {
      made <- made + 1L
      restricted[made, ] <- c(stands[a], stands[b])
      joins[made, ] <- c(a, b)
      pooled <- poolStatistics(rowOf(part, a), rowOf(part, b))
      for (f in names(part)) part[[f]][v] <- pooled[[f]]
      stands[v] <- made
    } else if (stands[a] != 0L || stands[b] != 0L) {
      on <- if (stands[a] != 0L) a else b
      for (f in names(part)) part[[f]][v] <- part[[f]][on]
      stands[v] <- stands[on]
    }
  }
  made <- seq_len(made)
  list(merge = restricted[made, , drop = FALSE],
       height = criterionLoss(rowOf(part, joins[made, 1]), rowOf(part, joins[made, 2]), zi),
       kept = kept, stats = item)
}

# The group, among those the kept items form, whose merge with each item
# left out loses the least likelihood.
closestGroups <- function(item, groups, kept, zi) {
  g <- groups[kept]
  members <- rowOf(item, which(kept))
  total <- function(v) as.vector(rowsum(v, g, reorder = TRUE))
  K <- total(members$k)
  mean <- total(members$k * members$mean) / K
  # Within plus between sums of squares: no cancellation of large means.
  spread <- members$k * members$var + members$k * (members$mean - mean[g])^2
  group <- list(n = total(members$n), z = total(members$z), k = K, mean = mean,
                var = total(spread) / K)
  vapply(which(!kept), function(i) {
    one <- lapply(rowOf(item, i), rep, length(K))
    which.min(criterionLoss(group, one, zi))
  }, integer(1))
}

# Statistics the criteria see, one entry per cluster: observations, zeros,
# non-zero values, their mean and population variance. Sums run over each
# item's values in order, as the clustering forms them.
blockStatistics <- function(values, n, perItem) {
  blocks <- matrix(values, nrow = perItem)
  sum <- sumSq <- numeric(n)
  zeros <- integer(n)
  for (j in seq_len(perItem)) {
    v <- blocks[j, ]
    sum <- sum + v
    sumSq <- sumSq + v * v
    zeros <- zeros + (v == 0)
  }
  nonZero <- perItem - zeros
  mean <- ifelse(nonZero > 0L, sum / nonZero, 0)
  var <- ifelse(nonZero > 0L, sumSq / nonZero - mean * mean, 0)
  list(n = rep(as.integer(perItem), n), z = zeros, k = nonZero, mean = mean, var = var)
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

