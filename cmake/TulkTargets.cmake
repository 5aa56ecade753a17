# Helpers that keep the per-folder CMake files to a few lines.

# tulk_add_program(<name> SOURCES ... LIBS ...): an installed program.
function(tulk_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE tulk_warnings ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# tulk_version_library(<target>...): shared libraries named with the
# project's version, and a SONAME of its first two numbers: a C++ library
# without a stable ABI, so programs built against one release do not load
# another one's. Installed, each finds the others in its own folder.
function(tulk_version_library)
  set_target_properties(${ARGN} PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} INSTALL_RPATH "$ORIGIN")
endfunction()

# tulk_pc_dirs(): the prefix, include and library folders of a pkg-config
# file in ${CMAKE_INSTALL_LIBDIR}/pkgconfig, for configure_file: found
# relative to the file itself (TULK_PC_PREFIX, TULK_PC_INCLUDEDIR,
# TULK_PC_LIBDIR), so the installed tree may be moved or staged with
# DESTDIR; absolute install folders are kept as they are.
macro(tulk_pc_dirs)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(TULK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH _tulk_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" _tulk_up "${_tulk_up}")
    set(TULK_PC_PREFIX "\${pcfiledir}/${_tulk_up}")
  endif()
  foreach(_tulk_kind INCLUDEDIR LIBDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_tulk_kind}}")
      set(TULK_PC_${_tulk_kind} "${CMAKE_INSTALL_${_tulk_kind}}")
    else()
      set(TULK_PC_${_tulk_kind} "\${prefix}/${CMAKE_INSTALL_${_tulk_kind}}")
    endif()
  endforeach()
endmacro()

# tulk_add_gtests(<component> LIBS ...): one test program per *_test.cc in
# the calling folder, each registered with ctest test by test under the
# label <component>; the target tests_<component> builds them all.
function(tulk_add_gtests component)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT TARGET tests_${component})
    add_custom_target(tests_${component})
  endif()
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${component}_${stem})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE tulk_warnings tulk_testutil ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(tests_${component} ${target})
    # The label first: the discovery passes each entry of a list value as
    # an argument of its own, and an entry after the first would take it.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${component}
                 ENVIRONMENT "TULK_BUILD_DIR=${CMAKE_BINARY_DIR};TULK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# The interpreter of the black-box tests: the first python3 that has pytest
# (the one first on PATH may be a private interpreter without it).
if(NOT TULK_PYTHON)
  find_program(_tulk_path_python python3)
  foreach(candidate ${_tulk_path_python} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE _tulk_rc OUTPUT_QUIET ERROR_QUIET)
    if(_tulk_rc EQUAL 0)
      set(TULK_PYTHON ${candidate} CACHE FILEPATH "python3 with pytest, for the black-box tests")
      break()
    endif()
  endforeach()
  if(NOT TULK_PYTHON)
    set(TULK_PYTHON python3)
  endif()
endif()

# tulk_add_pytests(<component>): one ctest test per *_test.py in the calling
# folder, under the label <component>; the tests find the programs through
# TULK_BUILD_DIR.
function(tulk_add_pytests component)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.py)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    add_test(NAME ${component}.${stem}
      COMMAND ${TULK_PYTHON} -m pytest -q -p no:cacheprovider ${src})
    set_tests_properties(${component}.${stem} PROPERTIES
      ENVIRONMENT "TULK_BUILD_DIR=${CMAKE_BINARY_DIR};TULK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1"
      TIMEOUT 600 LABELS ${component})
  endforeach()
endfunction()

# tulk_add_benches(<component> LIBS ...): one benchmark program per *.cc in
# the calling folder (bench_<component>_<stem>, in build/bench). Not run by
# ctest: speed goals are measured by hand or by scripts/bench.
function(tulk_add_benches component)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(src ${bench_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target bench_${component}_${stem})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${target} PRIVATE tulk_warnings ${B_LIBS})
    if(TARGET benchmark::benchmark)
      target_link_libraries(${target} PRIVATE benchmark::benchmark)
    endif()
  endforeach()
endfunction()
