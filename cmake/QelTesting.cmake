# Test set-up shared by every suite.
#
# qel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [WIN32_API] [NEEDS_WINE])
#   Builds one GoogleTest executable and registers it as ONE ctest test (not one per case: under
#   Wine every process start costs a fraction of a second).
#   WIN32_API   the test is written against the Win32 API: on POSIX hosts it gets our subset.
#   NEEDS_WINE  the test starts Windows programs under Wine itself (native builds); it is skipped
#               where Wine is missing and shares the build folder's Wine prefix.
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

function(qel_add_test name)
  cmake_parse_arguments(T "WIN32_API;NEEDS_WINE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main qel_warnings ${T_LIBS})
  if(T_WIN32_API)
    qel_icon_stamp_platform(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(env "QEL_WINEPREFIX=${QEL_WINEPREFIX}" "WINEPREFIX=${QEL_WINEPREFIX}" "WINEDEBUG=-all")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 900)
  if(QEL_HAVE_WINE_FIXTURE AND (WIN32 OR T_NEEDS_WINE))
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()
