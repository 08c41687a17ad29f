#' Bootstrap support of the branches and groups of a tree
#'
#' Re-clusters bootstrap replicates of the data a tree was built from and
#' reports, for every branch of the tree, the share of replicates whose tree
#' has a branch of the same items, and for every group of a cut, how well the
#' replicates' groups recover it (mean Jaccard similarity to its best match).
#'
#' @section The replicates:
#' The criterion sees the values within an item as exchangeable (see
#' [lrclust()]), so a replicate draws the value positions (the columns of
#' `x`), not the items: `ncol(x)` positions with replacement, the same
#' positions for every item, so that what varies between replicates is the
#' sample of values each item is known by, while the items keep together
#' whatever their positions share (the same cells, sites or months). Each
#' replicate is clustered by the tree's own criterion and resolution, on
#' `threads` threads, from the items' sums formed straight from the
#' multiplicities of the positions drawn (the data are not copied), and
#' without dissimilarities (as `diss = "none"`).
#'
#' Replicate \eqn{b} takes the positions of
#' `sample.int(ncol(x), replace = TRUE)` (its `b`-th call): `set.seed()`
#' before the call makes the result reproducible, and nothing else is drawn.
#' The results are the same whatever the number of threads: every
#' replicate's tree is, bit for bit (see "Memory and threads" in
#' [lrclust()]).
#'
#' @section Branch support:
#' A branch of the tree (the cluster made by one merge, one row of
#' `tree$merge`) is supported by a replicate whose tree has a branch of
#' exactly the same items, wherever in that tree and at whatever height.
#' Its support is the share of replicates that support it. Leaf sets are
#' compared through the leaf layout of the tree, in which every branch's
#' items are consecutive: a branch of a replicate is a branch of the tree
#' when its items lie consecutively there and span one, which takes
#' \eqn{O(n \log n)}{O(n log n)} per replicate for \eqn{n} items.
#'
#' @section Group support:
#' For a cut of the tree into \eqn{k} groups (by default that of [lrcut()]
#' given `x`), each replicate's tree is cut into \eqn{k} groups as well,
#' with `cutree(, k)`, and every group of the cut is matched with the
#' replicate's group of greatest Jaccard similarity
#' \eqn{|A \cap B| / |A \cup B|}{|A and B| / |A or B|}; the group's
#' `jaccard` is the mean of that best similarity over the replicates. The
#' number of groups is held at \eqn{k} rather than chosen afresh for every
#' replicate: the similarity then measures whether the replicates split the
#' items the same way, not whether the rule would choose the same number of
#' groups (which `lrcut()` reports by its margin), and a replicate costs one
#' cut. A group that is one branch of the tree also has that branch's
#' support (`support` in the table of groups); a group of one item, or one
#' that is not a branch (see "offCut" in [lrcut()]), has none.
#'
#' @section What the proportions mean, and what they do not:
#' A support is the share of replicates in which a branch recurs: a
#' measure of how stable the branch is when the values the items are known
#' by are resampled. It is not the probability that the branch is true, nor
#' a p-value: a branch can recur in every replicate and still be a split of
#' a homogeneous set of items, and it is biased towards high values exactly
#' there. A replicate shares about 63 % of its positions with the data and
#' draws the others again, so replicates resemble the data, and one
#' another, more than fresh samples would; when the tree splits items that
#' differ only by sampling noise, each replicate's tree tends to repeat the
#' split that noise suggested, and the support of that split comes out
#' higher than its reliability. High support says that the data, so
#' resampled, keep making the branch; low support says that a branch rests
#' on the particular sample of values. Branches of few items, and the
#' merges of items that are alike, change between replicates as a matter
#' of course: their low support says nothing of the groups above them.
#' Jaccard similarities measure the same stability for groups: a common
#' reading takes a mean below 0.5 as a group that dissolves, 0.6 to 0.75 as
#' a pattern, and above 0.85 as a stable group, with the same caution.
#'
#' @param tree A tree returned by [lrclust()] from `x`.
#' @param x The data the tree was built from, in any form [lrclust()] takes
#'   (for a vector of blocks, `perItem` is that of the tree); it must give
#'   back the tree's heights.
#' @param replicates Number of bootstrap replicates, a whole number of at
#'   least 1.
#' @param groups The cut whose groups are assessed: `NULL` for that of
#'   `lrcut(tree, x)`, a number of groups \eqn{k} for `cutree(tree, k)`, or
#'   one group per item (an [lrcut()] result, an integer vector, a factor or
#'   a character vector, without `NA`).
#' @param progress `TRUE` to show a text progress bar over the replicates on
#'   standard error, as [lrclust()] shows one over a clustering. A running
#'   call can always be interrupted (Ctrl-C, Esc).
#' @param resolution The resolution the tree was built with (see
#'   [lrclust()]); by default the one it records.
#' @inheritParams lrclust
#' @return An object of class `"lrboot"`, a list of
#'   \item{support}{per merge, in the order of `tree$merge`, the share of
#'     replicates whose tree has a branch of the same items;}
#'   \item{groups}{a data frame of the groups of the cut: `group` (its name:
#'     the number of an `lrcut()` or `cutree()` group, the value of a
#'     given vector), `items`, `jaccard` (the mean of the best Jaccard
#'     similarities), `branch` (the row of `tree$merge` whose branch the
#'     group is, or `NA`) and `support` (that branch's support, or `NA`);}
#'   \item{membership}{the group of each item, numbered as the rows of
#'     `groups`, named by the tree's labels;}
#'   \item{jaccard}{the best Jaccard similarity of every group (columns) in
#'     every replicate (rows);}
#'   \item{replicates, threads}{the number of replicates and the threads
#'     they were given;}
#'   \item{tree}{the tree, without its dissimilarities, for `plot()`;}
#'   \item{call}{the call.}
#'
#'   `print()` shows the support of the branches in bands and the table of
#'   groups, `summary()` the groups with the spread of their similarities
#'   and the highest merges with their support, `plot()` the tree with the
#'   support at its branches and the groups marked.
#' @seealso [lrclust()], [lrcut()].
#' @examples
#' # Three kinds of counts, differing in level.
#' set.seed(1)
#' levels <- rep(c(2, 6, 15), c(30, 40, 30))
#' x <- matrix(rnbinom(100 * 40, mu = levels, size = 3), nrow = 100)
#' tree <- lrclust(x, resolution = 1, threads = 2)
#' set.seed(2)
#' boot <- lrboot(tree, x, replicates = 20, threads = 2)
#' boot
#' summary(boot)
#' plot(boot)
#'
#' # A given number of groups instead of lrcut()'s.
#' set.seed(2)
#' lrboot(tree, x, replicates = 20, groups = 2, threads = 2)$groups
#' @export
lrboot <- function(tree, x, replicates = 100, groups = NULL, threads = NULL, progress = FALSE,
                   resolution = NULL, assay = "counts") {
  call <- match.call()
  checkTree(tree)
  zi <- treeCriterion(tree)
  if (!is.numeric(replicates) || length(replicates) != 1L || !is.finite(replicates) ||
      replicates != round(replicates) || replicates < 1 || replicates > .Machine$integer.max) {
    stop("'replicates' must be a single whole number of at least 1", call. = FALSE)
  }
  replicates <- as.integer(replicates)
  threads <- checkThreads(threads)
  checkFlag(progress, "progress")
  if (is.null(resolution)) resolution <- if (is.null(tree$resolution)) 0 else tree$resolution
  checkResolution(resolution)
  n <- nrow(tree$merge) + 1L
  perItem <- as.integer(tree$perItem)
  data <- asItemMatrix(x, assay)
  shaped <- is.matrix(data) || is.data.frame(data) || isS4(data)
  items <- itemBlocks(data, if (shaped) NULL else perItem,
                      fitsInMemory("lrclust:none", threads = threads))
  if (items$dim != n || items$perItem != perItem) {
    stop(sprintf(paste("'x' must hold the %d items of %d observations the tree was built",
                       "from, not %d items of %d"), n, perItem, items$dim, items$perItem),
         call. = FALSE)
  }
  item <- .Call("Korvanthel_itemMoments", itemSums(items), as.double(resolution),
                PACKAGE = "Korvanthel")
  checkTreeHeights(tree, item, zi, resolution)
  cut <- supportGroups(groups, tree, data, resolution, n)
  merge <- tree$merge
  storage.mode(merge) <- "integer"
  spans <- .Call("Korvanthel_branchSpans", merge, PACKAGE = "Korvanthel")
  settings <- list(criterion = criterionName(zi), threads = threads,
                   resolution = as.double(resolution), tuning = loopTuning())
  k <- length(cut$names)
  found <- numeric(n - 1L)
  jaccard <- matrix(1, replicates, k, dimnames = list(NULL, cut$names))
  used <- NA_integer_
  bar <- replicateBar(replicates, progress)
  on.exit(bar$close())
  for (b in seq_len(replicates)) {
    multiplicity <- tabulate(sample.int(perItem, perItem, replace = TRUE), perItem)
    replicate <- .Call("Korvanthel_replicate", items$values, items$dim, items$perItem,
                       multiplicity, settings, merge, PACKAGE = "Korvanthel")
    found <- found + replicate$found
    used <- replicate$threads
    if (k > 1L && k < n) {
      jaccard[b, ] <- bestJaccard(cut$membership, stats::cutree(replicate, k = k), k)
    }
    bar$update(b)
  }
  support <- found / replicates
  branch <- groupBranches(cut$membership, k, spans, n)
  membership <- cut$membership
  names(membership) <- tree$labels
  tree$diss <- NULL
  structure(list(
    support = support,
    groups = data.frame(group = cut$names, items = tabulate(membership, nbins = k),
                        jaccard = unname(colMeans(jaccard)), branch = branch,
                        support = support[branch], stringsAsFactors = FALSE),
    membership = membership, jaccard = jaccard, replicates = replicates, threads = used,
    tree = tree, call = call), class = "lrboot")
}

# The cut lrboot() assesses: the group of each item numbered 1 .. k in the
# order of first appearance ("membership") and the names of the groups
# ("names"), from lrboot()'s `groups`.
supportGroups <- function(groups, tree, data, resolution, n) {
  if (is.null(groups)) {
    groups <- lrcut(tree, data, resolution = resolution)
  } else if (is.numeric(groups) && length(groups) == 1L && n > 1L) {
    if (!is.finite(groups) || groups != round(groups) || groups < 1 || groups > n) {
      stop(sprintf(paste("'groups' must be a number of groups from 1 to %d, or one group",
                         "per item"), n), call. = FALSE)
    }
    groups <- stats::cutree(tree, k = groups)
  }
  if (!(is.atomic(groups) && is.null(dim(groups))) || length(groups) != n || anyNA(groups)) {
    stop(sprintf(paste("'groups' must be NULL, a number of groups, or one group per item",
                       "(%d values, none of them NA)"), n), call. = FALSE)
  }
  values <- if (is.factor(groups)) as.character(groups) else as.vector(unclass(groups))
  distinct <- unique(values)
  list(membership = match(values, distinct), names = as.character(distinct))
}

# Per group of `groups` (1 .. k), its best Jaccard similarity with a group
# of `other` (1 .. k as well): from the cells of the table of the two
# memberships that hold items, O(n) with hashing.
bestJaccard <- function(groups, other, k) {
  cell <- (other - 1) * k + groups
  cells <- unique(cell)
  shared <- tabulate(match(cell, cells), nbins = length(cells))
  g <- (cells - 1) %% k + 1
  o <- (cells - 1) %/% k + 1
  similarity <- shared / (tabulate(groups, k)[g] + tabulate(other, k)[o] - shared)
  best <- numeric(k)
  ranked <- order(g, -similarity)
  first <- ranked[!duplicated(g[ranked])]
  best[g[first]] <- similarity[first]
  best
}

# Per group (1 .. k), the row of the merge table whose branch holds exactly
# its items, or NA: its items must lie consecutively in the leaf layout of
# spans and span a branch.
groupBranches <- function(groups, k, spans, n) {
  position <- spans$position
  low <- vapply(split(position, factor(groups, levels = seq_len(k))), min, numeric(1))
  high <- vapply(split(position, factor(groups, levels = seq_len(k))), max, numeric(1))
  size <- tabulate(groups, nbins = k)
  key <- ifelse(size >= 2 & high - low + 1 == size, low * (n + 1) + high, NA)
  unname(match(key, spans$first * (n + 1) + spans$last, incomparables = NA))
}

# A text bar over the replicates, in the manner of lrclust()'s: on standard
# error, drawn once the run has lasted a second and at most every 0.2 s,
# with the time left once a second's pace is known. update(done) after each
# replicate; close() ends its line.
replicateBar <- function(total, show) {
  start <- proc.time()[["elapsed"]]
  drawn <- FALSE
  last <- -Inf
  width <- 0L
  update <- function(done) {
    if (!show) return(invisible())
    now <- proc.time()[["elapsed"]]
    elapsed <- now - start
    if (elapsed < 1 || (done < total && now - last < 0.2)) return(invisible())
    last <<- now
    drawn <<- TRUE
    filled <- round(30 * done / total)
    line <- sprintf("\r  |%s%s| %d%% replicates", strrep("=", filled), strrep(" ", 30 - filled),
                    round(100 * done / total))
    if (done < total) line <- paste0(line, ", ", durationText(elapsed / done * (total - done)),
                                     " left")
    text <- paste0(line, strrep(" ", max(0L, width - nchar(line))))
    width <<- nchar(line)
    cat(text, file = stderr())
  }
  close <- function() if (drawn) cat("\n", file = stderr())
  list(update = update, close = close)
}

# "7 s", "2 min 05 s", "1 h 20 min", as lrclust()'s bar words them.
durationText <- function(seconds) {
  s <- round(seconds)
  if (s < 60) return(sprintf("%d s", s))
  if (s < 3600) return(sprintf("%d min %02d s", s %/% 60, s %% 60))
  sprintf("%d h %02d min", s %/% 3600, (s %% 3600) %/% 60)
}
