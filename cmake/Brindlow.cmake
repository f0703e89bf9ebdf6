# Shared build helpers. Every module is one static library; our own code is
# compiled with warnings on.
set(BRINDLOW_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# Tests build their fixtures with designated initializers that leave the other
# members at their defaults, which GCC 12 reports as missing initializers.
set(BRINDLOW_TEST_WARNINGS ${BRINDLOW_WARNINGS} -Wno-missing-field-initializers)
# brindlow_gcc12_false_positives(TARGET WARNING...): turns the named
# warnings off for one target, with GCC 12 only. GCC 12 at -O2 and above
# raises them inside the standard library's std::string, on code that is
# sound: -Wrestrict on building a string from a literal and another string
# ("id-" + std::to_string(i); GCC bug 105329), and -Wmaybe-uninitialized on
# destroying a table of test cases whose members hold strings, all of them
# constructed. Each call names the warnings its target trips; every other
# target keeps them.
function(brindlow_gcc12_false_positives target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(TRANSFORM ARGN PREPEND "-Wno-")
    target_compile_options(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# In the sanitizer builds the test files themselves are compiled without
# optimisation: the code under test keeps the build's level, and a test file
# compiles in two thirds of the time.
set(BRINDLOW_TEST_OPTIONS ${BRINDLOW_TEST_WARNINGS})
if(BRINDLOW_SANITIZE)
  list(APPEND BRINDLOW_TEST_OPTIONS -O0)
endif()

# brindlow_library(NAME SOURCES ... DEPS ...). Its sources compile in the
# unity groups the module names (brindlow_unity_groups), a file in no group
# alone.
function(brindlow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${BRINDLOW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# GoogleTest's header is not precompiled: the test files compile in unity
# groups, which parse it once per group, and a precompiled header saved no
# measurable time there, while it had to be built with the flags of every
# program that used it (some get -pthread from their libraries).

# The main of every test program: exits with BRINDLOW_TEST_ALL_SKIPPED when
# every case it ran was skipped, which ctest reports as a skipped test.
set(BRINDLOW_TEST_ALL_SKIPPED 77)
function(brindlow_test_main)
  if(TARGET brindlow_test_main)
    return()
  endif()
  add_library(brindlow_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/common/gtest_main.cc)
  target_compile_options(brindlow_test_main PRIVATE ${BRINDLOW_TEST_OPTIONS})
  target_link_libraries(brindlow_test_main PUBLIC GTest::gtest)
endfunction()

# brindlow_test(NAME SOURCES ... DEPS ...): one GoogleTest program registered
# with ctest, each GoogleTest suite as one ctest test named after the suite
# (its cases run in one process). A process per case cost about 0.6 s of
# sanitized program start each, most of the test run; the suite keeps
# ctest -R/-E selection by suite name, ctest -j spreading the work, and a
# failure's output names the failing case. One case alone:
# <program> --gtest_filter=Suite.Case.
function(brindlow_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${BRINDLOW_TEST_OPTIONS})
  # Tests name their fixtures "id-" + std::to_string(i) throughout.
  brindlow_gcc12_false_positives(${name} restrict)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  brindlow_test_main()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock brindlow_test_main Threads::Threads)
  brindlow_discover_suites(${name})
  # Files given by name here stay out of the directory's module program.
  if(NOT BRINDLOW_GLOBBED_TESTS)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    set_property(DIRECTORY APPEND PROPERTY BRINDLOW_NAMED_TEST_SOURCES ${ARG_SOURCES})
  endif()
endfunction()

# brindlow_unity_groups(TARGET GROUP file... GROUP file...): source files of
# TARGET, a test program or a library, compiled together, each group as one
# unit, so the headers they share (service.h, gRPC, Beast, GoogleTest) are
# parsed once per group instead of once per file: about half the compile
# time. A file in no group, a new one included, compiles alone. Call it in the
# directory that adds TARGET: source properties belong to their directory.
# Two files of one group must not both define a file-local helper of the same
# name, nor one a helper named like something a header of the other declares:
# the compiler reports a redefinition or an ambiguity, or silently picks the
# other file's overload, so such files go to different groups. A file whose
# #pragma or #define would reach the files after it stays in no group. A file
# with its own compile options or definitions compiles alone whatever its
# group.
function(brindlow_unity_groups target)
  set(group 0)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "GROUP")
      math(EXPR group "${group} + 1")
    else()
      set_property(SOURCE ${arg} PROPERTY UNITY_GROUP ${target}_${group})
    endif()
  endforeach()
endfunction()

# Lists the program's suites after each link (cmake/BrindlowTestSuites.cmake)
# into a file ctest includes, as gtest_discover_tests does for cases.
function(brindlow_discover_suites name)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${name}>
      -D CTEST_FILE=${ctest_file}
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -D TIMEOUT=300
      -D CASE_TIMEOUT=30
      -D SKIP_CODE=${BRINDLOW_TEST_ALL_SKIPPED}
      -P ${PROJECT_SOURCE_DIR}/cmake/BrindlowTestSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [[${ctest_file}]])\n"
    "  include([[${ctest_file}]])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# brindlow_module_tests(NAME DEPS ...): one test program of every *_test.cc in
# the current directory. The files are globbed, so a new one joins the
# program with no CMake edit; one program per module instead of one per file
# keeps the sanitizer-linked executables few. A file also given to
# brindlow_test in the same directory stays in that program only.
function(brindlow_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(BRINDLOW_GLOBBED_TESTS TRUE)
  brindlow_test(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL brindlow_drop_named_tests [[${name}]])")
endfunction()

# Runs at the end of the directory, when every brindlow_test call is known.
function(brindlow_drop_named_tests name)
  get_property(named DIRECTORY PROPERTY BRINDLOW_NAMED_TEST_SOURCES)
  if(NOT named)
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  list(REMOVE_ITEM sources ${named})
  set_property(TARGET ${name} PROPERTY SOURCES ${sources})
endfunction()

# brindlow_add_test_dirs(EXCEPT DIR...): adds every subdirectory with a
# CMakeLists.txt, so a new test directory needs no edit of its parent.
function(brindlow_add_test_dirs)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir ${children})
    if(dir IN_LIST ARG_EXCEPT OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    else()
      file(GLOB orphans ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cc)
      if(orphans)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
        message(WARNING "${rel} has test files but no CMakeLists.txt: they are not built")
      endif()
    endif()
  endforeach()
endfunction()

# brindlow_add_modules(DIR...): adds each listed subdirectory that exists, so
# modules can land one at a time.
function(brindlow_add_modules)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
