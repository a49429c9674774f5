# Run by CPack after it has made an archive: writes it again from the staging folder with
# cmake/reproducible_archive.py. CPack's own archives carry each file's change time and the build
# machine's file order and owner, so two builds would not match.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  set(epoch "${CPACK_QEL_SOURCE_DATE_EPOCH}")
endif()
if(NOT epoch MATCHES "^[0-9]+$" OR NOT CPACK_QEL_PYTHON)
  message(STATUS "qel_icon_stamp: no SOURCE_DATE_EPOCH or Python 3: the archive is CPack's own")
  return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_QEL_PYTHON}" "${CPACK_QEL_ARCHIVE_SCRIPT}" "${epoch}"
    "${CPACK_TEMPORARY_DIRECTORY}" "${package}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "qel_icon_stamp: could not write ${package} (${result})")
  endif()
endforeach()
