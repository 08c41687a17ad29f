# Sets EIGEN_INCLUDE_DIR to the Eigen headers that the RcppEigen R package
# carries, unless it is given.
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
