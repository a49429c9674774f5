# Test set-up shared by every suite.
#
# qel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [WIN32_API] [NEEDS_WINE])
#   Builds one GoogleTest executable. Natively each of its cases is a ctest test of its own, named
#   <name>.<Suite>.<Case>, found when ctest runs (so that one case can be run alone, and a rebuilt
#   program is listed again); under Wine the executable is ONE ctest test, <name>: there every
#   process start costs a fraction of a second. QEL_TEST_CASES turns the first off.
#   WIN32_API   the test is written against the Win32 API: on POSIX hosts it gets our subset.
#   NEEDS_WINE  the test starts Windows programs under Wine itself (native builds); it is skipped
#               where Wine is missing and shares the build folder's Wine prefix.
#
# qel_test_properties(<name> <property> <value>...)
#   A ctest property for every ctest test of qel_add_test's <name>, whichever way it is registered;
#   the values after the property's name are its value, a list when there are several.
#
# Variables for tests that need the Windows tool chain or Wine from a native build:
#   QEL_MINGW64_CXX, QEL_MINGW32_CXX, QEL_WINDRES64, QEL_WINDRES32, QEL_WINE (empty when absent)
#   QEL_WINE_SH (cmake/wine.sh), QEL_WINEPREFIX (the build folder's private prefix)

if(WIN32)
  # GoogleTest from the sources that Debian's googletest package installs.
  set(QEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QEL_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

find_program(QEL_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
find_program(QEL_MINGW32_CXX i686-w64-mingw32-g++-posix)
find_program(QEL_WINDRES64 x86_64-w64-mingw32-windres)
find_program(QEL_WINDRES32 i686-w64-mingw32-windres)
find_program(QEL_WINE wine)
foreach(v QEL_MINGW64_CXX QEL_MINGW32_CXX QEL_WINDRES64 QEL_WINDRES32 QEL_WINE)
  if(NOT ${v})
    set(${v} "")
  endif()
endforeach()
set(QEL_WINE_SH ${PROJECT_SOURCE_DIR}/cmake/wine.sh)
set(QEL_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)

# One Wine prefix per build folder, booted once per test run and stopped at its end.
set(QEL_HAVE_WINE_FIXTURE OFF)
if(QEL_WINE AND (WIN32 OR CMAKE_HOST_UNIX))
  set(QEL_HAVE_WINE_FIXTURE ON)
  add_test(NAME wine_start COMMAND ${QEL_WINE_SH} start ${QEL_WINEPREFIX})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_stop COMMAND ${QEL_WINE_SH} stop ${QEL_WINEPREFIX})
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()

if(WIN32)
  set(QEL_TEST_CASES OFF)
else()
  option(QEL_TEST_CASES "Register each GoogleTest case as a ctest test of its own" ON)
  include(GoogleTest)
endif()

function(qel_add_test name)
  cmake_parse_arguments(T "WIN32_API;NEEDS_WINE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main qel_warnings ${T_LIBS})
  if(T_WIN32_API)
    qel_icon_stamp_platform(${name})
  endif()
  if(QEL_TEST_CASES)
    # The cases are listed by the program when ctest starts; the properties are given to them by a
    # file that ctest reads next (gtest_discover_tests's own PROPERTIES cannot carry a list). A
    # parameterized case is named by its parameter's name, not by a dump of its bytes, which holds
    # addresses and changes from one listing to the next.
    set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." TEST_LIST ${name}_CASES
      NO_PRETTY_VALUES NO_PRETTY_TYPES DISCOVERY_TIMEOUT 60)
    file(WRITE ${properties} "")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
    set_target_properties(${name} PROPERTIES QEL_CASE_PROPERTIES ${properties})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(env "QEL_WINEPREFIX=${QEL_WINEPREFIX}" "WINEPREFIX=${QEL_WINEPREFIX}" "WINEDEBUG=-all")
  qel_test_properties(${name} ENVIRONMENT ${env})
  qel_test_properties(${name} TIMEOUT 900)
  if(QEL_HAVE_WINE_FIXTURE AND (WIN32 OR T_NEEDS_WINE))
    qel_test_properties(${name} FIXTURES_REQUIRED wine)
  endif()
endfunction()

function(qel_test_properties name property)
  get_target_property(properties ${name} QEL_CASE_PROPERTIES)
  if(properties)
    # A bracket argument, so that a list stays one value.
    file(APPEND ${properties} "if(${name}_CASES)\n"
      "  set_tests_properties(\${${name}_CASES} PROPERTIES ${property} [==[${ARGN}]==])\n"
      "endif()\n")
  else()
    set_tests_properties(${name} PROPERTIES ${property} "${ARGN}")
  endif()
endfunction()
