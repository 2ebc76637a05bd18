# A source listed but missing is an error: a forgotten file must not build a
# library that silently lacks it.
function(quillmere_check_sources)
  foreach(_src IN LISTS ARGN)
    if(IS_ABSOLUTE ${_src})
      set(_abs ${_src})
    else()
      set(_abs ${CMAKE_CURRENT_SOURCE_DIR}/${_src})
    endif()
    if(NOT EXISTS ${_abs})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${_src}")
    endif()
  endforeach()
endfunction()

# One precompiled header for every library, one (its superset with GoogleTest)
# for every test executable; each is compiled once and reused.
add_library(quillmere_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
target_include_directories(quillmere_pch PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillmere_pch PUBLIC nlohmann_json::nlohmann_json)
target_precompile_headers(quillmere_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/quillmere_pch.h)

function(quillmere_use_pch target)
  target_precompile_headers(${target} REUSE_FROM quillmere_pch)
endfunction()

# quillmere_library(<name> SOURCES ... [DEPS ...] [PCH ...])
#   One static library per area, named quillmere_<name>. Sources are relative to
#   the calling folder; headers are included as "<area>/<file>.h" from src/.
#   PCH replaces the shared precompiled header where a library's own headers
#   dominate (the GTK host).
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  quillmere_check_sources(${ARG_SOURCES})
  add_library(quillmere_${name} STATIC ${ARG_SOURCES})
  # Generated sources (embedded files) name their arrays alike: each compiles alone.
  foreach(src IN LISTS ARG_SOURCES)
    if(src MATCHES "^${CMAKE_BINARY_DIR}/")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(quillmere_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json)
  set_property(GLOBAL APPEND PROPERTY QUILLMERE_LIBRARIES quillmere_${name})
  if(ARG_PCH)
    target_precompile_headers(quillmere_${name} PRIVATE ${ARG_PCH})
  else()
    quillmere_use_pch(quillmere_${name})
  endif()
endfunction()

# quillmere_test(<area> SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [RUNS ...])
#   One GoogleTest executable per area, registered with ctest under the label
#   <area>. RUNS names the program targets its end-to-end cases start (built first).
function(quillmere_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENV;RUNS" ${ARGN})
  quillmere_check_sources(${ARG_SOURCES})
  set(target ${area}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quillmere_testsupport quillmere_test_main)
  target_compile_definitions(${target} PRIVATE
    QUILLMERE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    QUILLMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(${target} REUSE_FROM quillmere_test_pch)
  if(ARG_RUNS)
    add_dependencies(${target} ${ARG_RUNS})
  endif()
  # One ctest entry per test executable keeps registration cheap; ctest -j runs areas in parallel.
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "${area};${ARG_LABELS}" TIMEOUT 600)
  if(ARG_ENV)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# One-batch check: every library's batched sources compiled as a single unit
# (syntax only), so two files' file-local names that collide fail the check
# whatever batches the sources happen to fall into. Call once, after every
# library is defined; `cmake --build build --target one_batch_check` runs it.
function(quillmere_one_batch_check)
  add_custom_target(one_batch_check)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY QUILLMERE_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    set(batched "")
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\.cpp$" OR src MATCHES "^${CMAKE_BINARY_DIR}/")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
      # CMake compiles these alone in the real build too.
      set(alone FALSE)
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${absolute} DIRECTORY ${source_dir} ${property})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
      if(NOT alone)
        list(APPEND batched ${absolute})
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(check ${library}_one_batch)
    add_library(${check} OBJECT EXCLUDE_FROM_ALL ${batched})
    set_target_properties(${check} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
    target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS>
      -include ${CMAKE_SOURCE_DIR}/cmake/pch/quillmere_pch.h -fsyntax-only)
    add_dependencies(one_batch_check ${check})
  endforeach()
endfunction()
