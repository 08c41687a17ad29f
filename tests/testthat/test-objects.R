# Containers of single-cell data as x: the matrix they hold, clustered as
# that matrix is, its rows (the genes) the items.

# Genes by cells: three levels of counts, stored sparse, with names.
containerCounts <- function() {
  counts <- simulatedCounts(genesPerGroup = 8, cells = 40)
  dimnames(counts) <- list(sprintf("gene%02d", seq_len(nrow(counts))),
                           sprintf("cell%02d", seq_len(ncol(counts))))
  counts
}

withoutCall <- function(tree) tree[setdiff(names(tree), "call")]

test_that("a SingleCellExperiment gives the tree of its counts", {
  needPackage("SingleCellExperiment")
  counts <- containerCounts()
  logcounts <- log1p(counts)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts,
                                                         logcounts = logcounts))
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = as.matrix(counts)))
  cases <- list(
    list(object = sce, args = list(), matrix = counts),
    list(object = sce, args = list(assay = "logcounts"), matrix = logcounts),
    list(object = sce, args = list(assay = 2), matrix = logcounts),
    list(object = se, args = list(), matrix = as.matrix(counts))
  )
  for (case in cases) {
    info <- paste(class(case$object)[1], deparse(case$args))
    for (diss in c("matrix", "dist")) {
      tree <- do.call(lrclust, c(list(case$object, reorder = TRUE, diss = diss), case$args))
      expect_identical(withoutCall(tree),
                       withoutCall(lrclust(case$matrix, reorder = TRUE, diss = diss)),
                       info = info)
    }
    expect_identical(tree$labels, rownames(counts), info = info)
    expect_identical(do.call(lrcut, c(list(tree, case$object), case$args)),
                     lrcut(tree, case$matrix), info = info)
    expect_identical(do.call(wardMixture, c(list(case$object, 3), case$args)),
                     wardMixture(case$matrix, 3), info = info)
  }
})

test_that("a Seurat object gives the tree of its counts", {
  needPackage("Seurat")
  counts <- containerCounts()
  seurat <- suppressWarnings(Seurat::CreateSeuratObject(counts))
  for (zi in c(TRUE, FALSE)) {
    expect_identical(withoutCall(lrclust(seurat, zi = zi)), withoutCall(lrclust(counts, zi = zi)))
  }
  expect_identical(lrclust(seurat)$labels, rownames(counts))
  expect_identical(wardMixture(seurat, 2), wardMixture(counts, 2))
  # Without normalisation, the "data" layer holds the counts too.
  expect_identical(lrclust(seurat, assay = "data")$merge, lrclust(counts)$merge)
  expect_r_error(lrclust(seurat, assay = "scale.data"),
                 "'assay' \\(\"scale.data\"\\) must name a layer of the default assay of 'x'")
  expect_r_error(lrclust(seurat, assay = 1), "must name a layer")
})

test_that("a Seurat layer that cannot be read is named beside the layers present", {
  needPackage("SeuratObject")
  counts <- containerCounts()
  seurat <- suppressWarnings(SeuratObject::CreateSeuratObject(counts))
  # A new object holds its counts in "counts" and "data"; "scale.data" is
  # empty.
  present <- "its layers with values are \"counts\" and \"data\""
  cases <- list(
    list(quote(lrclust(seurat, assay = "scale.data")),
         paste0("'assay' \\(\"scale.data\"\\) must name a layer .* that holds values; ", present, "$")),
    list(quote(itemStats(seurat, assay = "spliced")),
         paste0("'assay' \\(\"spliced\"\\) must name a layer .*; ", present,
                " \\(SeuratObject: .*\\)$")),
    list(quote(lrclust(seurat, assay = 1)),
         paste0("'assay' must name a layer of the Seurat object's default assay; ", present, "$"))
  )
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # The readers of other versions of SeuratObject (layers listed by
  # Layers(), read by LayerData()) take the same road: their own message is
  # passed on, and the layers they list are named.
  readers <- list(layers = function(x) c("counts", "data.1", "data.2"),
                  read = function(x, layer) stop(sprintf("no layer matching '%s'", layer)))
  expect_r_error(Korvanthel:::seuratLayer(seurat, "data", readers),
                 paste0("'assay' \\(\"data\"\\) .* are \"counts\", \"data.1\" and \"data.2\" ",
                        "\\(SeuratObject: no layer matching 'data'\\)$"))
  empty <- list(layers = function(x) character(0), read = function(x, layer) matrix(0, 0, 0))
  expect_r_error(Korvanthel:::seuratLayer(seurat, "counts", empty),
                 "that holds values; it has none that holds values$")
  lister <- list(layers = function(x) stop("unreadable"), read = function(x, layer) counts)
  expect_identical(Korvanthel:::seuratLayer(seurat, "counts", lister), counts)
})

test_that("a container's sparse counts are read without a dense copy", {
  needPackage("SingleCellExperiment")
  # 100 genes of 200,000 cells, 2,000 counts each: 160 MB as a dense matrix,
  # under 1 MB as it is stored.
  set.seed(3)
  genes <- 100L
  cells <- 200000L
  perGene <- 2000L
  counts <- Matrix::sparseMatrix(
    i = rep(seq_len(genes), each = perGene),
    j = as.vector(replicate(genes, sample.int(cells, perGene))),
    x = as.double(rpois(genes * perGene, 2) + 1), dims = c(genes, cells),
    dimnames = list(sprintf("gene%03d", seq_len(genes)), NULL))
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
  cells0 <- gc(reset = TRUE)[2, "max used"]
  tree <- lrclust(sce, diss = "none", threads = 2)
  allocatedMB <- (gc()[2, "max used"] - cells0) * 8 / 2^20
  expect_lt(allocatedMB, 8)
  expect_identical(withoutCall(tree), withoutCall(lrclust(counts, diss = "none", threads = 2)))
})

test_that("a bad choice of assay is an error naming the argument", {
  needPackage("SingleCellExperiment")
  counts <- containerCounts()
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
  cases <- list(
    list(quote(lrclust(sce, assay = "logcounts")),
         "'assay' \\(\"logcounts\"\\) must name one of the assays of 'x' \\(\"counts\"\\)"),
    list(quote(lrclust(sce, assay = 2)), "'assay' \\(2\\) must name one of the assays"),
    list(quote(wardMixture(sce, 2, assay = "none")), "must name one of the assays"),
    list(quote(lrclust(sce, assay = NA)), "'assay' must be a single name"),
    list(quote(lrclust(sce, assay = c("counts", "logcounts"))), "'assay' must be a single name"),
    list(quote(lrclust(sce, assay = 1.5)), "'assay' must be a single name"),
    list(quote(lrclust(counts, assay = list("counts"))), "'assay' must be a single name")
  )
  for (case in cases) expect_r_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # Other objects are refused as before.
  expect_r_error(lrclust(SummarizedExperiment::SummarizedExperiment()),
                 "must name one of the assays of 'x' \\(0 without names\\)")
})

test_that("clusterRows takes the containers too", {
  needPackage("SingleCellExperiment")
  needPackage("bluster")
  counts <- containerCounts()
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts))
  param <- LRClustParam(cut.params = list(k = 3))
  expect_identical(bluster::clusterRows(sce, param), bluster::clusterRows(counts, param))
})

test_that("itemStats and groupStats describe a container's assay as its matrix", {
  needPackage("SingleCellExperiment")
  counts <- containerCounts()
  logcounts <- log1p(counts)
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts,
                                                         logcounts = logcounts))
  groups <- rep(1:3, length.out = nrow(counts))
  expect_identical(itemStats(sce), itemStats(counts))
  expect_identical(itemStats(sce, assay = "logcounts"), itemStats(logcounts))
  expect_identical(groupStats(sce, groups, assay = "logcounts"), groupStats(logcounts, groups))
  if (requireNamespace("Seurat", quietly = TRUE)) {
    seurat <- suppressWarnings(Seurat::CreateSeuratObject(counts))
    expect_identical(itemStats(seurat), itemStats(counts))
  }
  expect_r_error(itemStats(sce, assay = "spliced"), "'assay' \\(\"spliced\"\\) must name")
})
