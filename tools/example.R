# Clusters the years 1749-1983 by their monthly sunspot numbers (R's own
# datasets::sunspots; quiet years have months without any sunspot, exact
# zeros) and draws the tree.
library(Korvanthel)
years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
                dimnames = list(1749:1983, month.abb))
tree <- lrclust(years, zi = TRUE, reorder = TRUE)
print(treeSummary(tree, k = c(2, 4, 6)))
# The number of groups the likelihood supports, given the data as well so
# that the rule calibrates itself to their shape.
cut <- lrcut(tree, years)
print(cut)
groups <- cutree(tree, k = 4)
cat("mean monthly sunspots per group of years:\n")
print(round(tapply(rowMeans(years), groups, mean), 1))
cat("months without sunspots per group:\n")
print(tapply(rowSums(years == 0), groups, sum))
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "example-output/sunspot-dendrogram.png"
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
grDevices::png(out, width = 1600, height = 700, res = 110)
# Square roots of the heights, so that the low merges show; the merges and
# so the groups are those of the tree.
drawn <- rescaleHeights(tree, "sqrt")
plot(drawn, cex = 0.35, main = "Years 1749-1983 by monthly sunspot numbers",
     xlab = "", ylab = "square root of the height",
     sub = "zero-inflated likelihood ratio, reordered")
stats::rect.hclust(drawn, k = 4, border = 2:5)
invisible(grDevices::dev.off())
cat("dendrogram written to", out, "\n")
