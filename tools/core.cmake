# The clustering core built without R, for the C++ tests and benchmarks.
# Eigen comes with the RcppEigen R package (there is no system copy):
# EIGEN_INCLUDE_DIR is taken from it unless given.
if(NOT EIGEN_INCLUDE_DIR)
  find_program(RSCRIPT Rscript REQUIRED)
  execute_process(
    COMMAND ${RSCRIPT} -e "cat(system.file('include', package = 'RcppEigen'))"
    OUTPUT_VARIABLE EIGEN_INCLUDE_DIR
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rscript_status)
  if(NOT rscript_status EQUAL 0 OR EIGEN_INCLUDE_DIR STREQUAL "")
    message(FATAL_ERROR "RcppEigen not found: install the R package RcppEigen or set EIGEN_INCLUDE_DIR")
  endif()
endif()
if(NOT EXISTS "${EIGEN_INCLUDE_DIR}/Eigen/Dense")
  message(FATAL_ERROR "no Eigen/Dense under ${EIGEN_INCLUDE_DIR}")
endif()
set(EIGEN_INCLUDE_DIR "${EIGEN_INCLUDE_DIR}" CACHE PATH "Directory holding Eigen/Dense")

# OpenMP as the package uses it where R has it; -DKORVANTHEL_OPENMP=OFF
# builds the one-thread core, which must give the same results.
option(KORVANTHEL_OPENMP "Build the core with OpenMP" ON)
if(KORVANTHEL_OPENMP)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()

# A static library `target` of the core sources in `src_dir`.
function(korvanthel_core_library target src_dir)
  add_library(${target} STATIC
    ${src_dir}/hclustOriginal.cpp
    ${src_dir}/hclust.cpp
    ${src_dir}/hclustZI.cpp
    ${src_dir}/ordering.cpp
    ${src_dir}/parallel.cpp
    ${src_dir}/platform.cpp
    ${src_dir}/driver.cpp
    ${src_dir}/sparse.cpp
    ${src_dir}/rowShape.cpp)
  target_include_directories(${target} PUBLIC ${src_dir})
  target_include_directories(${target} SYSTEM PUBLIC ${EIGEN_INCLUDE_DIR})
  if(KORVANTHEL_OPENMP)
    target_link_libraries(${target} PUBLIC OpenMP::OpenMP_CXX)
  endif()
endfunction()
