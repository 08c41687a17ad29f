#' Korvanthel: hierarchical clustering by likelihood ratios
#'
#' Korvanthel clusters items bottom-up. An item is a block of observations,
#' for example the counts of one gene across cells or the values of one year
#' across months. Two clusters are compared by how much log-likelihood is
#' lost when one distribution describes both instead of one each.
#'
#' @section The criteria:
#' Exact zeros are always counted apart: the mean \eqn{\mu} and variance
#' \eqn{\sigma^2} of a cluster are those of its non-zero values, \eqn{k} of
#' them, beside \eqn{z} zeros out of \eqn{n} observations.
#'
#' With `zi = TRUE` (zero-inflated) a cluster's maximised log-likelihood is
#' \deqn{L = z \log p_0 + k \log(1 - p_0) - k (\log\sigma + \tfrac12\log 2\pi +
#' \tfrac12)}{L = z log p0 + k log(1 - p0) - k (log sigma + log(2 pi)/2 + 1/2)}
#' with \eqn{p_0 = z/n}, and the dissimilarity of clusters \eqn{A} and \eqn{B}
#' is \eqn{L_A + L_B - L_{A \cup B}}. A cluster of zeros only has \eqn{L = 0}.
#'
#' With `zi = FALSE` the Gaussian likelihood ratio
#' \deqn{D = N \log\sigma_{A\cup B} - n_A \log\sigma_A - n_B \log\sigma_B}{D =
#' N log sd(A+B) - nA log sd(A) - nB log sd(B)}
#' is applied to the total counts and the non-zero means and variances.
#'
#' Use `zi = TRUE` when zeros are a state of their own (no expression, no
#' rain, no sunspots) whose frequency differs between items; use
#' `zi = FALSE` when only the level and spread of the non-zero values should
#' matter.
#'
#' @section Heights:
#' A merge height is the log-likelihood lost by that merge. The loss of a
#' merge can be smaller than that of an earlier one, so heights need not
#' increase (inversions). `cutree(tree, k = )` works on every tree;
#' `cutree(tree, h = )` stops with R's message for trees with inversions.
#'
#' @section Special items:
#' Standard deviations below \eqn{10^{-16}} enter as \eqn{\log\sigma = -40}
#' instead of \eqn{-\infty}, so an item with a single non-zero value or with
#' identical values (a constant item) has a finite likelihood; a variance that
#' rounding pushes below zero counts as zero. An item whose values are all
#' zero has no non-zero mean or variance: it weighs nothing in the pooled
#' non-zero statistics and, with `zi = TRUE`, costs nothing to merge with
#' another all-zero item. Dissimilarities below \eqn{10^{-16}} in magnitude
#' are reported as 0.
#'
#' @keywords internal
#' @useDynLib Korvanthel
#' @importFrom Rcpp evalCpp
"_PACKAGE"
