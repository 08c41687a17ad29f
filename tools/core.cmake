# The clustering core built without R, for the C++ tests, the benchmarks and
# the MPI program. Its sources are the one list the package's Makevars reads
# (src/core/sources.mk); Eigen is the system's (Debian's libeigen3-dev), or
# the directory given as EIGEN_INCLUDE_DIR.
set(KORVANTHEL_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../src" CACHE PATH "The package's src/ folder")

if(NOT EIGEN_INCLUDE_DIR)
  find_package(Eigen3 3.3 NO_MODULE QUIET)
  if(TARGET Eigen3::Eigen)
    get_target_property(EIGEN_INCLUDE_DIR Eigen3::Eigen INTERFACE_INCLUDE_DIRECTORIES)
  else()
    find_path(EIGEN_INCLUDE_DIR Eigen/Dense PATH_SUFFIXES eigen3)
  endif()
endif()
if(NOT EIGEN_INCLUDE_DIR OR NOT EXISTS "${EIGEN_INCLUDE_DIR}/Eigen/Dense")
  message(FATAL_ERROR "Eigen 3 not found: install libeigen3-dev or set EIGEN_INCLUDE_DIR")
endif()
set(EIGEN_INCLUDE_DIR "${EIGEN_INCLUDE_DIR}" CACHE PATH "Directory holding Eigen/Dense")

# OpenMP as the package uses it where R has it; -DKORVANTHEL_OPENMP=OFF
# builds the one-thread core, which must give the same results.
option(KORVANTHEL_OPENMP "Build the core with OpenMP" ON)
if(KORVANTHEL_OPENMP)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
endif()

# The core's sources in `src_dir`, from its one list.
function(korvanthel_core_sources out src_dir)
  set(list_file "${src_dir}/core/sources.mk")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  file(READ "${list_file}" text)
  string(REGEX MATCHALL "core/[A-Za-z0-9_/]+\\.cpp" relative "${text}")
  if(NOT relative)
    message(FATAL_ERROR "no sources listed in ${list_file}")
  endif()
  set(sources "")
  foreach(file ${relative})
    list(APPEND sources "${src_dir}/${file}")
  endforeach()
  # Every .cpp of the core must be in the list: one left out would be
  # missing from the package's library while these builds might not notice.
  file(GLOB_RECURSE present CONFIGURE_DEPENDS RELATIVE "${src_dir}" "${src_dir}/core/*.cpp")
  list(REMOVE_ITEM present ${relative})
  if(present)
    list(JOIN present ", " unlisted)
    message(FATAL_ERROR "not listed in ${list_file}: ${unlisted}")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# A static library `target` of the core in `src_dir` (the package's src/).
function(korvanthel_core_library target src_dir)
  korvanthel_core_sources(sources "${src_dir}")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${src_dir}/core)
  target_include_directories(${target} SYSTEM PUBLIC ${EIGEN_INCLUDE_DIR})
  if(KORVANTHEL_OPENMP)
    target_link_libraries(${target} PUBLIC OpenMP::OpenMP_CXX)
  endif()
endfunction()
