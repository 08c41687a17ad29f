# Every kind of R value in every argument, through the entry point and
# through lrclust: each call gives a clear R error or a valid result, the
# caller's data stay as they were and the session goes on.

withOne <- new.env()
assign("a", 1, envir = withOne)
hostile <- list(
  null = NULL,
  character = "2",
  list = list(2),
  closure = function() 2,
  builtin = sum,
  emptyEnvironment = new.env(),
  environment = withOne,
  symbol = quote(two),
  complex = 2 + 0i,
  raw = as.raw(2),
  factor = factor("b", levels = c("a", "b")),
  S4 = Matrix::sparseMatrix(i = 1, j = 1, x = 2),
  zeroLength = numeric(0),
  length2 = c(2, 2),
  na = NA,
  NAinteger = NA_integer_,
  NAreal = NA_real_,
  NAcharacter = NA_character_,
  NAcomplex = NA_complex_,
  nan = NaN,
  inf = Inf,
  huge = 1e10,
  negative = -2,
  intMax = .Machine$integer.max
)

test_that("hostile scalars of the entry point give clear errors or valid results", {
  twoItems <- c(0, 0, 2, 4, 0, 1, 3, 5)
  lineItems <- c(99, 101, 100, 102, 109, 111, 110, 112)
  single <- list("expecting a single value", "Rcpp::not_compatible")
  type <- list("not compatible with requested type", "Rcpp::not_compatible")
  limit <- function(pattern) list(pattern, "std::invalid_argument")
  # Per argument: the call's other arguments, where the value goes, and the
  # outcome per kind of value: an error (message, class) or the value that
  # the hostile one must act like.
  scalarArgs <- list(
    dim = list(args = list(twoItems, 2L, 4L, TRUE, FALSE), at = 2, valid = 2L,
               limit = limit("'dim' must be at least 2"),
               intMax = limit("'perItem' must not exceed 2147483647")),
    perItem = list(args = list(twoItems, 2L, 4L, TRUE, FALSE), at = 3, valid = 2L,
                   limit = limit("'perItem' must be at least 0"),
                   intMax = limit("'perItem' must not exceed 2147483647")),
    zi = list(args = list(twoItems, 2L, 4L, TRUE, FALSE), at = 4, valid = TRUE),
    reorder = list(args = list(lineItems, 4L, 2L, FALSE, TRUE), at = 5, valid = TRUE)
  )
  for (arg in names(scalarArgs)) {
    setup <- scalarArgs[[arg]]
    isSwitch <- arg %in% c("zi", "reorder")
    for (kind in names(hostile)) {
      value <- hostile[[kind]]
      expected <- switch(kind,
        null = , emptyEnvironment = , zeroLength = , length2 = single,
        character = , list = , closure = , builtin = , environment = , symbol = , S4 = ,
        NAcharacter = type,
        complex = , raw = , factor = setup$valid,
        intMax = if (isSwitch) TRUE else setup$intMax,
        # NA, NaN, Inf, 1e10 (all NA as integers) and -2
        if (isSwitch) TRUE else setup$limit
      )
      args <- setup$args
      args[setup$at] <- list(value)
      copy <- deep_copy(args[[1]])
      info <- paste(arg, "=", kind)
      if (is.list(expected)) {
        call <- function() do.call(cpp_hclust, args, quote = TRUE)
        suppressWarnings(expect_cpp_error(call(), expected[[1]], expected[[2]], info = info))
      } else {
        canonical <- setup$args
        canonical[setup$at] <- list(expected)
        expect_identical(suppressWarnings(do.call(cpp_hclust, args, quote = TRUE)),
                         do.call(cpp_hclust, canonical, quote = TRUE), info = info)
      }
      expect_identical(args[[1]], copy, info = info)
    }
  }
  # Switches that coerce to false.
  for (value in list(0i, as.raw(0), 0L, FALSE)) {
    expect_identical(cpp_hclust(twoItems, 2L, 4L, value, FALSE),
                     cpp_hclust(twoItems, 2L, 4L, FALSE, FALSE))
  }
})

test_that("hostile data of the entry point give clear errors or valid results", {
  mapped <- list("Wrong R type for mapped vector", "std::invalid_argument")
  type <- list("not compatible with requested type", "Rcpp::not_compatible")
  short <- list("'x' must hold at least", "std::invalid_argument")
  data <- c(hostile, list(
    integerData = c(1L, 2L, 3L, .Machine$integer.max),
    logicalData = c(TRUE, FALSE, TRUE, NA),
    extremeData = c(1e10, -1e10, .Machine$integer.max, -2),
    nanData = rep(NaN, 4)
  ))
  for (kind in names(data)) {
    x <- data[[kind]]
    expected <- switch(kind,
      null = , character = , list = , closure = , builtin = , emptyEnvironment = ,
      environment = , symbol = , S4 = , NAcharacter = type,
      complex = , raw = , factor = , na = , NAinteger = , NAcomplex = , intMax = ,
      integerData = , logicalData = mapped,
      extremeData = , nanData = "valid",
      # one double value is too short for two items of two values
      short
    )
    copy <- deep_copy(x)
    info <- paste("x =", kind)
    if (is.list(expected)) {
      expect_cpp_error(cpp_hclust(x, 2L, 2L, TRUE, TRUE), expected[[1]], expected[[2]],
                       info = info)
    } else {
      expect_identical(cpp_hclust(x, 2L, 2L, TRUE, TRUE), ref_cluster(x, 2L, 2L, TRUE, TRUE),
                       info = info)
    }
    # Environments and closures do not survive a serialised copy.
    if (!is.environment(x) && !is.function(x)) expect_identical(x, copy, info = info)
  }
})

test_that("a clustering too large for the machine fails at once", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  # 200,000 items need about 480 GB: refused by the size check, not by a
  # failing allocation. In a child that may map 4 GB, so that what does not
  # fit is decided by that limit and not by the memory of the machine. The
  # child prints "label|classes|message" a call.
  out <- inLimitedChild(c(
    "library(Korvanthel)",
    "entry <- function(...) .Call('Korvanthel_Cpp_hclust', ..., PACKAGE = 'Korvanthel')",
    "refusal <- function(label, call) {",
    "  e <- tryCatch({ call; NULL }, error = identity)",
    "  cat(label, paste(class(e), collapse = ' '), conditionMessage(e), sep = '|')",
    "  cat('\\n')",
    "}",
    "refusal('entry', entry(numeric(0), 200000L, 0L, TRUE, FALSE))",
    "refusal('lrclust', lrclust(numeric(200000), perItem = 1, diss = 'matrix'))",
    "# The session still clusters.",
    "x <- c(0, 0, 2, 4, 0, 1, 3, 5)",
    "cat('same height', identical(lrclust(matrix(x, 2, byrow = TRUE), resolution = 0)$height,",
    "                             entry(x, 2L, 4L, TRUE, FALSE)$height), '\\n')"
  ), kB = 4e6)
  info <- paste(out, collapse = "\n")
  fields <- function(label) {
    line <- grep(paste0("^", label, "\\|"), out, value = TRUE)
    expect_length(line, 1)
    strsplit(line[1], "|", fixed = TRUE)[[1]]
  }
  expect_identical(fields("entry"),
                   c("entry", "std::bad_alloc C++Error error condition", "std::bad_alloc"),
                   info = info)
  refused <- fields("lrclust")
  expect_identical(refused[2], "simpleError error condition", info = info)
  for (pattern in c("200000 items", "memory", "[0-9.]+ (KB|MB|GB|TB)",
                    "diss = \"none\" needs about [0-9.]+ MB$")) {
    expect_match(refused[3], pattern, info = info)
  }
  expect_true(any(out == "same height TRUE "), info = info)
})

test_that("hostile arguments of lrclust give clear errors or valid results", {
  counts <- matrix(c(0, 1, 2, 0, 3, 0, 0, 1, 0, 0, 0, 0, 5, 4, 0, 6), ncol = 4, byrow = TRUE)
  numericX <- "'x' must be a numeric matrix, data frame or vector"
  badNA <- "'x' must not contain NA"
  wholeNumber <- "'perItem' must be a single whole number"
  multiple <- "must be a multiple of 'perItem'"
  valid <- "valid"
  # x as a vector of single observations (perItem = 1).
  xOutcome <- function(kind) switch(kind,
    na = , NAinteger = , NAreal = , nan = , inf = badNA,
    length2 = valid,
    # a single value, or a 1 x 1 sparse matrix: one item
    zeroLength = , huge = , negative = , intMax = , S4 = "'x' must hold at least 2 items",
    numericX
  )
  perItemOutcome <- function(kind) switch(kind,
    null = "'perItem' is required",
    huge = , intMax = , inf = multiple,
    wholeNumber
  )
  for (kind in names(hostile)) {
    value <- hostile[[kind]]
    info <- kind
    outcomes <- list(
      list(call = quote(lrclust(value, perItem = 1)), outcome = xOutcome(kind)),
      list(call = quote(lrclust(as.double(1:12), perItem = value)), outcome = perItemOutcome(kind)),
      list(call = quote(lrclust(counts, zi = value)),
           outcome = "'zi' must be a single TRUE or FALSE"),
      list(call = quote(lrclust(counts, reorder = value)),
           outcome = "'reorder' must be a single TRUE or FALSE"),
      list(call = quote(lrclust(counts, progress = value)),
           outcome = "'progress' must be a single TRUE or FALSE")
    )
    for (case in outcomes) {
      copy <- deep_copy(counts)
      where <- paste(deparse(case$call), "with", info)
      if (identical(case$outcome, valid)) {
        tree <- eval(case$call)
        expect_s3_class(tree, "hclust")
        expect_identical(tree$merge, cpp_hclust(as.double(value), 2L, 1L)$merge, info = where)
      } else {
        expect_r_error(eval(case$call), case$outcome, info = where)
      }
      expect_identical(counts, copy, info = where)
    }
  }
  # Two single large or negative values are two items.
  for (pair in list(c(1e10, 1), c(-2, 5), c(.Machine$integer.max, 0))) {
    expect_identical(lrclust(pair, perItem = 1, resolution = 0)$height,
                     cpp_hclust(as.double(pair), 2L, 1L)$height)
  }
  expect_r_error(lrclust(counts, perItem = .Machine$integer.max),
                 "'perItem' \\(2147483647\\) must equal ncol\\(x\\) \\(4\\)")
  # A dense matrix of the Matrix package is a matrix like any other.
  expect_identical(tree_parts(lrclust(Matrix::Matrix(counts, sparse = FALSE))),
                   tree_parts(lrclust(counts)))
})

test_that("a wrong number of arguments to a native routine is an R error, not a crash", {
  routines <- c(Korvanthel_lrclust = 4L, Korvanthel_Cpp_ward = 4L, Korvanthel_ward = 5L,
                Korvanthel_sparseSums = 1L, Korvanthel_memory = 6L,
                Korvanthel_sparseRowShape = 2L,
                Korvanthel_entriesInRows = 2L, Korvanthel_valueBounds = 1L,
                Korvanthel_allCounts = 1L,
                Korvanthel_itemSums = 3L, Korvanthel_itemShape = 4L,
                Korvanthel_poolAlongTree = 4L, Korvanthel_itemMoments = 2L,
                Korvanthel_treeLosses = 4L, Korvanthel_poolGroups = 3L,
                Korvanthel_closestGroups = 3L,
                Korvanthel_treeFault = 5L, Korvanthel_checksum = 1L,
                Korvanthel_writeFile = 3L, Korvanthel_exactLog = 1L,
                Korvanthel_replicate = 6L, Korvanthel_branchSpans = 1L,
                Korvanthel_blockSums = 2L, Korvanthel_blockShape = 3L)
  registered <- getDLLRegisteredRoutines("Korvanthel")$.Call
  counts <- vapply(registered, function(r) r$numParameters, integer(1))
  names(counts) <- vapply(registered, function(r) r$name, character(1))
  expect_identical(counts[names(routines)], routines)
  expect_setequal(names(counts), names(routines))
  for (name in names(routines)) {
    wrong <- unique(c(0L, routines[[name]] - 1L, routines[[name]] + 1L))
    for (n in wrong[wrong >= 0L & wrong != routines[[name]]]) {
      args <- c(list(name), rep(list(1), n), list(PACKAGE = "Korvanthel"))
      expect_r_error(do.call(.Call, args),
                     sprintf("Incorrect number of arguments \\(%d\\), expecting %d for '%s'",
                             n, routines[[name]], name),
                     info = paste(name, "with", n, "arguments"))
    }
  }
  # The original entry point is not registered: R finds it by its name.
  expect_false("Korvanthel_Cpp_hclust" %in% names(counts))
  expect_true(is.loaded("Korvanthel_Cpp_hclust", PACKAGE = "Korvanthel"))
  expect_identical(cpp_hclust(c(0, 1, 5, 6), 2L, 2L)$merge, matrix(c(-1L, -2L), 1))
})

test_that("hostile choices of assay give clear errors or valid results", {
  needPackage("SingleCellExperiment")
  counts <- Matrix::Matrix(matrix(c(0, 1, 2, 0, 3, 0, 0, 1, 0, 0, 0, 0, 5, 4, 0, 6), ncol = 4,
                                  byrow = TRUE, dimnames = list(letters[1:4], NULL)),
                           sparse = TRUE)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
  expected <- lrclust(counts)[c("merge", "height", "order", "labels", "diss")]
  single <- "'assay' must be a single name or a single whole number of at least 1"
  unknown <- "must name one of the assays of 'x'"
  for (kind in names(hostile)) {
    # For a matrix the assay is checked and not used; for the container
    # it must name or number one of its assays.
    outcome <- switch(kind,
      character = , huge = , intMax = c(matrix = "valid", container = unknown),
      c(matrix = single, container = single)
    )
    for (target in c("matrix", "container")) {
      x <- if (target == "matrix") counts else sce
      copy <- deep_copy(x)
      info <- paste(target, kind)
      if (outcome[[target]] == "valid") {
        expect_identical(lrclust(x, assay = hostile[[kind]])[names(expected)], expected,
                         info = info)
      } else {
        expect_r_error(lrclust(x, assay = hostile[[kind]]), outcome[[target]], info = info)
        expect_r_error(wardMixture(x, 2, assay = hostile[[kind]]), outcome[[target]],
                       info = info)
      }
      expect_identical(x, copy, info = info)
    }
  }
})

test_that("names that do not fit the items are refused by the native code", {
  settings <- list(criterion = "zero-inflated", leafOrder = "merges", threads = 1L,
                   progress = FALSE)
  values <- c(0, 1, 5, 6, 2, 2)
  run <- function(diss, labels) {
    .Call("Korvanthel_lrclust", values, 3L, 2L, c(settings, list(diss = diss, labels = labels)),
          PACKAGE = "Korvanthel")
  }
  for (diss in c("matrix", "dist")) {
    for (labels in list(1:3, c("a", "b"), list("a", "b", "c"))) {
      expect_cpp_error(run(diss, labels), "'labels' must be NULL or one name per item",
                       "std::invalid_argument", info = paste(diss, deparse(labels)))
    }
    named <- run(diss, c("a", "b", "c"))$diss
    expect_identical(labels(stats::as.dist(named)), c("a", "b", "c"))
    expect_identical(as.vector(stats::as.dist(named)),
                     as.vector(stats::as.dist(run(diss, NULL)$diss)), info = diss)
  }
  # Without dissimilarities the names have nowhere to go and are not looked at.
  expect_null(run("none", 1:3)$diss)
})

test_that("hostile blocks and sums are refused by the native code", {
  block <- matrix(c(1, 0, 2.5, 3), 2)
  sums <- list(nonZero = c(0L, 0L), sum = c(0, 0), sumOfSquares = c(0, 0))
  shape <- list(squares = c(0, 0), cubes = c(0, 0), fourthPowers = c(0, 0),
                differs = c(FALSE, FALSE), first = c(0, 0), seen = c(FALSE, FALSE))
  blockSums <- function(...) .Call("Korvanthel_blockSums", ..., PACKAGE = "Korvanthel")
  blockShape <- function(...) .Call("Korvanthel_blockShape", ..., PACKAGE = "Korvanthel")
  cases <- list(
    list(quote(blockSums(letters[1:4], sums)),
         "'block' must be a matrix of doubles, integers or logicals"),
    list(quote(blockSums(c(1, 2), sums)), "'block' must be a matrix"),
    list(quote(blockSums(array(1, c(2, 1, 2)), sums)), "'block' must be a matrix"),
    list(quote(blockSums(block, list(nonZero = 0L, sum = c(0, 0), sumOfSquares = c(0, 0)))),
         "'nonZero' must hold one entry per row of 'block'"),
    list(quote(blockShape(block, c(1, 2, 3), shape)),
         "'mean' must hold one entry per row of 'block'"),
    list(quote(blockShape(block, c(1, 2), c(shape[-6], list(seen = TRUE)))),
         "'seen' must hold one entry per row of 'block'"))
  for (case in cases) {
    expect_cpp_error(eval(case[[1]]), case[[2]], "std::invalid_argument",
                     info = deparse(case[[1]]))
  }
  # Carried on from zeros, the sums and shape of the rows: 1 + 2.5, 1 + 6.25
  # and 0 + 3, 0 + 9; about means 2 and 3, row 1 deviates by -1 and 0.5.
  expect_identical(blockSums(block, sums),
                   list(nonZero = c(2L, 1L), sum = c(3.5, 3), sumOfSquares = c(7.25, 9)))
  carried <- blockShape(block, c(2, 3), shape)
  expect_identical(carried[c("squares", "cubes", "differs", "first")],
                   list(squares = c(1.25, 0), cubes = c(-0.875, 0), differs = c(TRUE, FALSE),
                        first = c(1, 3)))
  # Sums in place of values must be those of the items the call names.
  settings <- list(criterion = "zero-inflated", leafOrder = "merges", threads = 1L,
                   progress = FALSE, diss = "none")
  given <- list(count = c(2L, 2L, 2L), nonZero = c(2L, 1L, 2L), sum = c(1, 5, 4),
                sumOfSquares = c(1, 25, 8))
  run <- function(sums, dim = 3L, perItem = 2L) {
    .Call("Korvanthel_lrclust", sums, dim, perItem, settings, PACKAGE = "Korvanthel")
  }
  expect_identical(run(given)$merge,
                   .Call("Korvanthel_lrclust", c(0, 1, 5, 0, 2, 2), 3L, 2L, settings,
                         PACKAGE = "Korvanthel")$merge)
  bad <- list(
    list(quote(run(given, dim = 4L)), "the sums must be those of 'dim' items"),
    list(quote(run(given, perItem = 3L)), "the sums must be those of 'perItem' values per item"),
    list(quote(run(modifyList(given, list(nonZero = c(3L, 1L, 2L))))), "no more non-zero ones"),
    list(quote(run(modifyList(given, list(sum = c(1, 5))))), "one entry per item each"))
  for (case in bad) {
    expect_cpp_error(eval(case[[1]]), case[[2]], "std::invalid_argument",
                     info = deparse(case[[1]]))
  }
})
