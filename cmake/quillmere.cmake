# A source listed before it is written (work in progress in a shared tree) is
# skipped with a warning instead of failing the whole configure step.
macro(quillmere_existing_sources var)
  set(_kept)
  foreach(_src IN LISTS ${var})
    if(IS_ABSOLUTE ${_src})
      set(_abs ${_src})
    else()
      set(_abs ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    endif()
    if(EXISTS ${_abs})
      list(APPEND _kept ${_src})
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${_src}")
    endif()
  endforeach()
  set(${var} ${_kept})
endmacro()

# quillmere_library(<name> SOURCES ... [DEPS ...] [PCH ...])
#   One static library per area, named quillmere_<name>. Sources are relative to
#   the calling folder; headers are included as "<area>/<file>.h" from src/.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  quillmere_existing_sources(ARG_SOURCES)
  add_library(quillmere_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quillmere_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(quillmere_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# quillmere_test(<area> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...])
#   One GoogleTest executable per area, registered with ctest under the label <area>.
function(quillmere_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  quillmere_existing_sources(ARG_SOURCES)
  if(NOT ARG_SOURCES)
    message(WARNING "tests/${area}: no test sources yet")
    return()
  endif()
  set(target ${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quillmere_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QUILLMERE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    QUILLMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # End-to-end tests run the driver, so it is built before any test executable.
  add_dependencies(${target} quillmere-driver)
  # One ctest entry per test executable keeps registration cheap; ctest -j runs areas in parallel.
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "${area};${ARG_LABELS}" TIMEOUT 600)
  if(ARG_ENV)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()
