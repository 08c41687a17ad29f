#' Cut a likelihood-ratio tree where the likelihood says to stop
#'
#' Chooses the number of groups of a tree from [lrclust()] by the length of
#' a two-part description of the data (minimum description length), which
#' charges for the parameters of every group *and* for the assignment of the
#' items to the groups, and returns the memberships of a cut of the tree:
#' the groups of `cutree(tree, k)` for the `k` chosen, numbered from left
#' to right along the dendrogram's leaves. The rule needs the tree and a
#' few statistics of each item, which a tree from [lrclust()] keeps
#' (`tree$itemSums`): from them it calibrates itself to
#' values that are not Gaussian, such as counts, and copes with items too
#' sparse to fit (see below). `lrcut(tree)` and `lrcut(tree, x)` with the
#' data the tree was built from give the same result.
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
#' 2, 3 to 6 for typical negative-binomial counts. From the items'
#' statistics (those the tree keeps, or those of `x`), `lrcut()` estimates \eqn{\gamma}{g} and \eqn{\kappa}{e} within the items (each
#' item's unbiased cumulant estimates of its non-zero values, items of four
#' or more, averaged with their numbers of values as weights, so that
#' differences between groups do not count) and divides every height by
#' \eqn{\lambda}{lambda} before applying the rule: the gains are then
#' measured in the units the charges assume, as a quasi-likelihood divides
#' its deviances by a dispersion. Where the values look Gaussian (the
#' Jarque-Bera statistic of these estimates below its 99 % point) the
#' heights are taken as they are, so that Gaussian data are cut as without
#' `x`. The factor, skewness and kurtosis are in the attribute
#' `calibration`. A tree without the statistics of its items (one read by
#' [readTree()], or one made before trees kept them) is cut, without `x`,
#' by its heights as they are, with a warning (class `"heightsOnly"`): on
#' counts that over-splits, so give `x` there.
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
#' From the statistics of the items (the tree's own, or those of `x`) these
#' items are left out of the choice: every item with fewer than three non-zero values, or, unless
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
#' those, the groups are not those of `cutree(tree, k)`. Without a
#' resolution, items of equal counts stand apart near the top of the tree
#' and end up there; [lrclust()] gives counts `resolution = 1` unless told
#' otherwise. Items without any
#' non-zero value are left out too, although with `zi = TRUE` their
#' likelihood is bounded: kept beside the others, they would stand apart by
#' the gap that leaving out the items with one or two non-zero values opens
#' in the shares of zeros. Where no item is left out and the values look
#' Gaussian, the cut is that of the heights as they are.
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
#'   tree). It serves, as the statistics a tree from [lrclust()] keeps do,
#'   to leave out items too sparse to fit and to calibrate the rule to
#'   values that are not Gaussian, and is needed for trees without them
#'   (from [readTree()]). It must give back the tree's heights. A sparse
#'   matrix is read as [lrclust()] reads it, without a dense copy.
#' @param maxClusters Largest number of groups considered; by default as many
#'   as there are items.
#' @param resolution The resolution the tree was built with (see
#'   [lrclust()]); by default the one it records (0 for a tree that records
#'   none). It does not matter for a tree cut by its heights alone.
#' @inheritParams lrclust
#' @return An object of class `"lrcut"`: an integer vector with the group of
#'   each item, named by the tree's labels when it has them. The groups are
#'   those of `cutree(tree, k = nClusters)` but for the items in `offCut`,
#'   numbered in the tree's leaf order (`tree$order`, the order in which
#'   `plot(tree)` draws the leaves): group 1 holds the leftmost leaf, group
#'   2 the leftmost leaf of the others, and so on, so that the numbers run
#'   from left to right along the dendrogram. ([stats::cutree()] numbers its
#'   groups by their first item instead; the partition is the same.) Its
#'   attributes:
#'   \item{nClusters}{the number of groups chosen;}
#'   \item{criterion}{\eqn{\mathrm{DL}(k) - \mathrm{DL}(1)}{DL(k) - DL(1)}
#'     for \eqn{k = 1, 2, \dots}{k = 1, 2, ...} up to `maxClusters` (named by
#'     \eqn{k}), the least of which gives `nClusters`; with the items'
#'     statistics (the tree's or those of `x`), \eqn{n} and the largest \eqn{k} count only the items that take part
#'     in the choice, and the heights are divided by the calibration factor;}
#'   \item{calibration}{a list of `factor` (the divisor of the heights, 1
#'     for a tree cut by its heights alone), `skewness`, `kurtosis` and `values` (how many values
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
#' @seealso [lrclust()], [stats::cutree()], [lrboot()] for the support of the groups;
#'   [Korvanthel-package] for the criteria.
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
#' # calibrated from the statistics of the items the tree keeps.
#' counts <- matrix(rnbinom(60 * 50, mu = rep(c(0.5, 4, 30), each = 20), size = 1.5),
#'                  nrow = 60)
#' tree <- lrclust(counts, threads = 2)
#' cut <- lrcut(tree)
#' cut
#' identical(cut, lrcut(tree, counts))
#' summary(cut)
#' # The groups of cutree(), numbered from left to right along the leaves.
#' table(lrcut = as.integer(cut), cutree = cutree(tree, k = attr(cut, "nClusters")))
#' unique(as.integer(cut)[tree$order])
#'
#' # The sunspot years: quiet years have months without any sunspot, one
#' # year has none at all.
#' years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
#'                 dimnames = list(1749:1983, month.abb))
#' tree <- lrclust(years, reorder = TRUE, threads = 2)
#' groups <- lrcut(tree)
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
  if (is.null(x) && is.null(tree$itemSums)) {
    warnHeightsOnly()
    cut <- list(merge = tree$merge, height = tree$height, kept = rep(TRUE, n),
                step = seq_len(n - 1L))
    shape <- noShape()
  } else {
    item <- itemStatistics(tree, if (!is.null(x)) asItemMatrix(x, assay), perItem, resolution)
    cut <- dataTree(tree, item, zi, resolution, given = !is.null(x))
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
    # Numbered before the items off the cut are placed, so that the lowest
    # number, which wins an exact tie there, is the leftmost group.
    groups <- inLeafOrder(placed$groups, tree$order)
    offCut <- placed$offCut
    if (length(offCut)) groups[offCut] <- closestGroups(item, groups, cut$kept, zi, offCut)
  } else if (kept >= 2L) {
    groups <- stats::cutree(list(merge = cut$merge), k = k)
  }
  groups <- inLeafOrder(groups, tree$order)
  names(groups) <- tree$labels
  structure(groups, nClusters = as.integer(k), criterion = criterion,
            calibration = shape, fitted = cut$kept, offCut = offCut, class = "lrcut")
}

# Groups numbered from left to right along the leaf order: group 1 holds
# the leftmost leaf, group 2 the leftmost leaf of the other groups, and so
# on. Items without a group (NA) keep none and take no number.
inLeafOrder <- function(groups, order) {
  along <- groups[order]
  match(groups, unique(along[!is.na(along)]))
}

# A tree without the statistics of its items (read by readTree(), or made
# before trees kept them) can be cut by its heights alone, which takes no
# account of the shape of the values nor of items too sparse to fit.
warnHeightsOnly <- function() {
  message <- paste(
    "lrcut: 'tree' carries no statistics of its items ('itemSums', which lrclust() keeps),",
    "so its heights are taken as they are: on counts, or with items too sparse to fit,",
    "that over-splits; give 'x', the data the tree was built from")
  warning(structure(class = c("heightsOnly", "warning", "condition"),
                    list(message = message, call = NULL)))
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
