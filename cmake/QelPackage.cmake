# Release archives: `cmake --build <dir> --target package` makes
#   qel_icon_stamp-<version>-<platform>.zip     (Windows builds)
#   qel_icon_stamp-<version>-<platform>.tar.gz  (native builds)
# holding the tool, the library with its header and CMake package files, the C# binding, the README,
# the licence, the documents (docs/), the examples with a sample icon, and the tool-chain files.
#
# Two builds of the same sources give the same archive, wherever they were built: the shipped targets
# record no build folder (see qel_reproducible in the top-level list file), the Windows linker writes
# no time stamp, and the archive is written again with its entries sorted, one owner and one fixed
# time: SOURCE_DATE_EPOCH when it is set, else the time of the commit being built. Without Python 3
# or a time the archive is CPack's own, which holds the same files.

if(WIN32)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64)$")
    set(QEL_PACKAGE_PLATFORM windows-arm64)
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QEL_PACKAGE_PLATFORM windows-x64)
  else()
    set(QEL_PACKAGE_PLATFORM windows-x86)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" QEL_PACKAGE_PLATFORM)
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The qel_icon_stamp maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Gives a game's own program file a new application icon and a stamp text as the game exits")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${QEL_PACKAGE_PLATFORM})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")
# Only what `cmake --install` puts in place; debug information is for the build folder.
set(CPACK_STRIP_FILES ON)

set(QEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(QEL_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE QEL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE git_result)
    if(NOT git_result EQUAL 0)
      set(QEL_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
# Read by the script below when CPack runs; SOURCE_DATE_EPOCH set at that time wins.
set(CPACK_QEL_SOURCE_DATE_EPOCH "${QEL_SOURCE_DATE_EPOCH}")
set(CPACK_QEL_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_QEL_ARCHIVE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/reproducible_archive.py)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QelPackageArchive.cmake)

include(CPack)
