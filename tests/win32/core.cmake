# Contract tests of the core Win32 calls: command line, files and share modes, mappings, names,
# directory search, process, time, text and shell.
foreach(helper core_args_echo core_holder)
  add_executable(${helper} ${CMAKE_CURRENT_SOURCE_DIR}/${helper}.cpp)
  target_link_libraries(${helper} PRIVATE qel_warnings)
  qel_icon_stamp_platform(${helper})
endforeach()

qel_add_test(win32_core_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/core_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/command_line_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/files_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/find_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/handles_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/last_error_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mapping_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/names_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/share_modes_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/shell_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/time_test.cpp
  LIBS icon_stamp
  WIN32_API)
add_dependencies(win32_core_test core_args_echo core_holder)
target_compile_definitions(win32_core_test PRIVATE
  QEL_ARGS_ECHO="$<TARGET_FILE:core_args_echo>" QEL_HOLDER="$<TARGET_FILE:core_holder>")
