# Draws the README's pictures into man/figures from the bundled example:
# monthly sunspot numbers (datasets::sunspots) of the 60 years 1924-1983.
# Run from the package root after installing: Rscript tools/figures.R
library(Korvanthel)
years <- matrix(datasets::sunspots, ncol = 12, byrow = TRUE,
                dimnames = list(1749:1983, month.abb))
recent <- years[as.character(1924:1983), ]
tree <- lrclust(recent, zi = TRUE, reorder = TRUE)
dir.create("man/figures", showWarnings = FALSE, recursive = TRUE)

grDevices::png("man/figures/dendrogram.png", width = 1400, height = 700, res = 120)
op <- par(mar = c(4, 4, 3, 1))
plot(tree, cex = 0.75, main = "Years 1924-1983 by their monthly sunspot numbers",
     xlab = "", sub = "", ylab = "log-likelihood lost by the merge")
stats::rect.hclust(tree, k = 4, border = c("#1b9e77", "#d95f02", "#7570b3", "#e7298a"))
par(op)
invisible(grDevices::dev.off())

grDevices::png("man/figures/heatmap.png", width = 1000, height = 1000, res = 120)
stats::heatmap(recent, Rowv = stats::as.dendrogram(tree), Colv = NA, scale = "none",
               col = grDevices::hcl.colors(32, "YlOrRd", rev = TRUE), cexRow = 0.7,
               cexCol = 1, margins = c(4, 4),
               main = "Monthly sunspot numbers, years in tree order")
invisible(grDevices::dev.off())
cat("wrote man/figures/dendrogram.png and man/figures/heatmap.png\n")
