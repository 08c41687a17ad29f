# The sources of the R-free core, relative to src/. The package's Makevars
# and every CMake build (tools/core.cmake) read this one list, so a source
# added here enters every build.
KORVANTHEL_CORE_SOURCES = \
  core/cutStatistics.cpp \
  core/driver.cpp \
  core/exactLog.cpp \
  core/files.cpp \
  core/hclust.cpp \
  core/hclustOriginal.cpp \
  core/hclustZI.cpp \
  core/ordering.cpp \
  core/parallel.cpp \
  core/platform.cpp \
  core/rowShape.cpp \
  core/sparse.cpp \
  core/statistics.cpp \
  core/support.cpp \
  core/threadPolicy.cpp \
  core/treeValidation.cpp
