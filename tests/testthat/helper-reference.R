# A slow, literal R version of the whole clustering: statistics, criteria,
# the agglomeration loop with its full rescan, the leaf order and the
# reordering. Every arithmetic expression keeps the order of operations of
# the native code's definition, so that on IEEE doubles the results agree bit
# for bit and can be compared with identical().
#
# Conventions: positions are 1-based (position p is slot p - 1); the table is
# a dim x dim matrix `d` of which only d[p, q], p > q, is used; counts are R
# integers and become doubles only where they enter arithmetic.

ref_halfLog2Pi <- 0.9189385332046727

# Comparisons that count as false when a NaN is involved, as in C++.
ref_true <- function(cond) isTRUE(cond)

# Ascending from..to, empty when from > to.
ref_seq <- function(from, to) if (from <= to) seq.int(from, to) else integer(0)

# The logarithm correctly rounded, as the native code's is: MPFR's (Rmpfr),
# remembered by argument as the reference takes the same ones many times;
# R's own where Rmpfr is missing, which differs in rare last bits.
ref_log_known <- new.env(hash = TRUE, parent = emptyenv())
ref_mylog <- function(x) {
  if (ref_true(abs(x) < 1e-16)) return(-40)
  if (!ref_true(x > 0 && x < Inf) || !requireNamespace("Rmpfr", quietly = TRUE)) {
    return(suppressWarnings(log(x)))
  }
  key <- sprintf("%a", x)
  known <- ref_log_known[[key]]
  if (is.null(known)) {
    known <- Rmpfr::asNumeric(log(Rmpfr::mpfr(x, precBits = 53)))
    assign(key, known, envir = ref_log_known)
  }
  known
}

# A variance pushed below zero by one-pass rounding counts as 0 under a
# square root; NaN stays NaN.
ref_sd <- function(v) {
  if (ref_true(v < 0)) v <- 0
  sqrt(v)
}

ref_snap <- function(d) if (ref_true(abs(d) < 1e-16)) 0 else d

# Gaussian merge cost of counts n1, n2 (integers), means and variances.
ref_gaussDistance <- function(n1, mean1, var1, n2, mean2, var2) {
  N <- as.double(n1 + n2)
  c1 <- as.double(n1)
  c2 <- as.double(n2)
  mu <- (c1 * mean1 + c2 * mean2) / N
  v <- (((c2 * var2 + c1 * var1) + (c2 * (mean2 - mu)) * (mean2 - mu)) +
          (c1 * (mean1 - mu)) * (mean1 - mu)) / N
  D <- N * ref_mylog(ref_sd(v)) - c1 * ref_mylog(ref_sd(var1)) - c2 * ref_mylog(ref_sd(var2))
  ref_snap(D)
}

# Zero-inflated log-likelihood; n takes no part.
ref_loglike <- function(n, z, k, v, p0) {
  k <- as.double(k)
  z <- as.double(z)
  sigma <- ref_sd(v)
  if (ref_true(p0 == 0)) {
    return(-k * ref_mylog(sigma) - ref_halfLog2Pi * k - 0.5 * k)
  }
  if (ref_true(p0 == 1)) return(0)
  k * ref_mylog(1 - p0) + z * ref_mylog(p0) - k * ref_mylog(sigma) - ref_halfLog2Pi * k - 0.5 * k
}

# Statistics of one cluster: total count n, zero count z, non-zero count k,
# non-zero mean and variance, zero proportion p0.
ref_stats <- function(n, z, k, mean, var, p0) {
  list(n = n, z = z, k = k, mean = mean, var = var, p0 = p0)
}

# Statistics pass of one item's values. With values but none of them
# non-zero the mean and variance are 0 instead of 0/0; an empty item keeps
# 0/0.
ref_itemStats <- function(values) {
  n <- length(values)
  sum <- 0
  sumSq <- 0
  z <- 0L
  k <- 0L
  for (v in values) {
    sum <- sum + v
    sumSq <- sumSq + v * v
    if (ref_true(v == 0)) z <- z + 1L else k <- k + 1L
  }
  if (k == 0L && n > 0L) {
    mean <- 0
    var <- 0
  } else {
    kd <- as.double(k)
    mean <- sum / kd
    var <- sumSq / kd - mean * mean
  }
  ref_stats(n, z, k, mean, var, as.double(z) / as.double(n))
}

# Pooling of two clusters, weighted by their non-zero counts. With no
# non-zero value on either side the pooled mean and variance are 0.
ref_pool <- function(s1, s2) {
  N <- s1$n + s2$n
  Z <- s1$z + s2$z
  K <- s1$k + s2$k
  k1 <- as.double(s1$k)
  k2 <- as.double(s2$k)
  if (K == 0L) {
    M <- 0
    V <- 0
  } else {
    Kd <- as.double(K)
    M <- (k1 * s1$mean + k2 * s2$mean) / Kd
    V <- (k2 * s2$var + k1 * s1$var + k2 * (s2$mean - M) * (s2$mean - M) +
            k1 * (s1$mean - M) * (s1$mean - M)) / Kd
  }
  ref_stats(N, Z, K, M, V, as.double(Z) / as.double(N))
}

ref_ziDistance <- function(s1, s2, zi) {
  if (zi) {
    L1 <- ref_loglike(s1$n, s1$z, s1$k, s1$var, s1$p0)
    L2 <- ref_loglike(s2$n, s2$z, s2$k, s2$var, s2$p0)
    P <- ref_pool(s1, s2)
    L12 <- ref_loglike(P$n, P$z, P$k, P$var, P$p0)
    d <- (L1 + L2) - L12
  } else {
    d <- ref_gaussDistance(s1$n, s1$mean, s1$var, s2$n, s2$mean, s2$var)
  }
  ref_snap(d)
}

# Leaf order of a merge table: the working list grows in place, a step's
# entry +s being replaced by its two children.
ref_order <- function(merge, dim) {
  ord <- integer(dim)
  ord[1] <- merge[dim - 1, 1]
  ord[2] <- merge[dim - 1, 2]
  len <- 2L
  for (s in rev(ref_seq(1L, dim - 2L))) {
    for (j in seq_len(len)) {
      if (ord[j] == s) {
        ord[j] <- merge[s, 1]
        if (j == len) {
          ord[j + 1L] <- merge[s, 2]
        } else {
          for (t in rev(ref_seq(j + 1L, len))) ord[t + 1L] <- ord[t]
          ord[j + 1L] <- merge[s, 2]
        }
        len <- len + 1L
        break
      }
    }
  }
  -ord
}

# Greedy bottom-up orientation of the clusters, propagated top-down; returns
# the changed merge table and its leaf order.
ref_reOrder <- function(diss, merge, dim) {
  steps <- dim - 1L
  ends <- matrix(0L, steps, 2)
  flip <- matrix(1L, steps, 2)
  work <- merge
  d <- function(x, y) diss[x, y]
  for (s in seq_len(steps)) {
    l <- work[s, 1]
    r <- work[s, 2]
    if (l < 0 && r < 0) {
      ends[s, ] <- c(-l, -r)
    } else if (l < 0 && r > 0) {
      L <- -l
      b0 <- ends[r, 1]
      b1 <- ends[r, 2]
      ends[s, 1] <- L
      if (ref_true(d(L, b1) > d(L, b0))) {
        ends[s, 2] <- b1
      } else {
        flip[s, 2] <- -1L
        ends[s, 2] <- b0
      }
    } else if (l > 0 && r < 0) {
      R <- -r
      a0 <- ends[l, 1]
      a1 <- ends[l, 2]
      ends[s, 2] <- R
      if (ref_true(d(R, a1) > d(R, a0))) {
        flip[s, 1] <- -1L
        ends[s, 1] <- a1
      } else {
        ends[s, 1] <- a0
      }
    } else {
      a0 <- ends[l, 1]
      a1 <- ends[l, 2]
      b0 <- ends[r, 1]
      b1 <- ends[r, 2]
      d00 <- d(a0, b0)
      d01 <- d(a0, b1)
      d10 <- d(a1, b0)
      d11 <- d(a1, b1)
      m <- d00
      if (ref_true(d01 < m)) m <- d01
      if (ref_true(d10 < m)) m <- d10
      if (ref_true(d11 < m)) m <- d11
      if (ref_true(d10 == m)) {
        ends[s, ] <- c(a0, b1)
      } else if (ref_true(d00 == m)) {
        flip[s, 1] <- -1L
        ends[s, ] <- c(a1, b1)
      } else if (ref_true(d01 == m)) {
        flip[s, ] <- -1L
        ends[s, ] <- c(a1, b0)
      } else {
        flip[s, 2] <- -1L
        ends[s, ] <- c(a0, b0)
      }
    }
  }
  for (s in rev(ref_seq(2L, steps))) {
    for (c in 1:2) {
      k <- work[s, c]
      if (flip[s, c] == -1L && k > 0L) {
        work[k, ] <- work[k, 2:1]
        if (flip[k, 1] == flip[k, 2]) flip[k, ] <- -flip[k, ]
      }
    }
  }
  list(merge = work, order = ref_order(work, dim))
}

# Statistics of the dim items of x.
ref_allItemStats <- function(x, dim, perItem) {
  lapply(seq_len(dim), function(i) ref_itemStats(x[(i - 1) * perItem + seq_len(perItem)]))
}

# The initial table: d[p, q], p > q, the later item's statistics first.
ref_table <- function(st, zi) {
  dim <- length(st)
  d <- matrix(0, dim, dim)
  for (r in 0:(dim - 2)) {
    for (c in 0:r) d[r + 2, c + 1] <- ref_ziDistance(st[[r + 2]], st[[c + 1]], zi)
  }
  d
}

# The table mirrored into the symmetric "diss" matrix, zero diagonal.
ref_diss <- function(d) {
  dim <- nrow(d)
  diss <- matrix(0, dim, dim)
  for (p in 2:dim) {
    for (q in 1:(p - 1)) {
      diss[p, q] <- d[p, q]
      diss[q, p] <- d[p, q]
    }
  }
  diss
}

# The whole clustering of the first dim * perItem values of x, as the entry
# point returns it.
ref_cluster <- function(x, dim, perItem, zi, reorder) {
  ref_clusterStats(ref_allItemStats(x, as.integer(dim), as.integer(perItem)), zi, reorder)
}

# The statistics of an item of n values whose non-zero ones are `values`, in
# order: zeros add nothing to the sums, so only the counts change. n may be a
# double beyond R's integers.
ref_sparseItemStats <- function(values, n) {
  st <- ref_itemStats(values)
  # Zeros only: the rule of ref_itemStats for an item that has values.
  if (st$k == 0L) {
    st$mean <- 0
    st$var <- 0
  }
  st$n <- n
  st$z <- n - st$k
  st$p0 <- as.double(st$z) / as.double(n)
  st
}

# The whole clustering of items given by their statistics.
ref_clusterStats <- function(st, zi, reorder) {
  dim <- length(st)
  d <- ref_table(st, zi)
  diss <- ref_diss(d)

  height <- numeric(dim - 1)
  merge <- matrix(0L, dim - 1, 2)
  labels <- seq_len(dim)
  lastStep <- rep(-1L, dim)
  newDist <- numeric(dim)
  m <- dim
  while (m > 1L) {
    s <- dim - m
    # Full row-major rescan with "<=": the last minimal entry wins, a NaN
    # only when it is the first entry.
    best <- d[2, 1]
    a <- 1L
    b <- 2L
    for (r in 0:(m - 2)) {
      for (c in 0:r) {
        if (ref_true(d[r + 2, c + 1] <= best)) {
          best <- d[r + 2, c + 1]
          a <- c + 1L
          b <- r + 2L
        }
      }
    }
    height[s + 1] <- best
    la <- labels[a]
    lb <- labels[b]
    A <- if (lastStep[la] == -1L) -la else lastStep[la]
    B <- if (lastStep[lb] == -1L) -lb else lastStep[lb]
    merge[s + 1, ] <- if (A < 0 && B < 0) c(max(A, B), min(A, B)) else c(min(A, B), max(A, B))
    lastStep[lb] <- s + 1L
    lastStep[la] <- s + 1L
    merged <- ref_pool(st[[a]], st[[b]])
    st[[a]] <- merged
    others <- c(ref_seq(1L, a - 1L), ref_seq(a + 1L, b - 1L), ref_seq(b + 1L, m))
    for (p in others) newDist[p] <- ref_ziDistance(st[[p]], merged, zi)
    # The last active position moves into b.
    st[[b]] <- st[[m]]
    newDist[b] <- newDist[m]
    labels[b] <- labels[m]
    for (q in ref_seq(1L, a - 1L)) d[a, q] <- newDist[q]
    for (p in ref_seq(a + 1L, m - 1L)) d[p, a] <- newDist[p]
    for (q in ref_seq(1L, a - 1L)) d[b, q] <- d[m, q]
    for (q in ref_seq(a + 1L, b - 1L)) d[b, q] <- d[m, q]
    for (p in ref_seq(b + 1L, m - 1L)) d[p, b] <- d[m, p]
    m <- m - 1L
  }

  order <- ref_order(merge, dim)
  if (reorder) {
    turned <- ref_reOrder(diss, merge, dim)
    merge <- turned$merge
    order <- turned$order
  }
  list(diss = diss, height = height, merge = merge, order = order)
}

# The entry point, called as lrclust calls it.
cpp_hclust <- function(x, dim, perItem, zi = TRUE, reorder = FALSE) {
  .Call("Korvanthel_Cpp_hclust", x, dim, perItem, zi, reorder, PACKAGE = "Korvanthel")
}

# What the native code computes of a tree, "diss" without its dimnames.
tree_parts <- function(tree) {
  diss <- tree$diss
  dimnames(diss) <- NULL
  list(merge = tree$merge, height = tree$height, order = tree$order, diss = diss)
}

# The condition an expression signals, or NULL.
caught <- function(expr) tryCatch({
  expr
  NULL
}, error = function(e) e)
