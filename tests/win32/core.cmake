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
    ${CMAKE_CURRENT_SOURCE_DIR}/core_command_line_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/core_files_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/core_identity_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/core_names_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/core_find_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/core_text_test.cpp
  LIBS icon_stamp
  WIN32_API)
add_dependencies(win32_core_test core_args_echo core_holder)
target_compile_definitions(win32_core_test PRIVATE
  QEL_ARGS_ECHO="$<TARGET_FILE:core_args_echo>" QEL_HOLDER="$<TARGET_FILE:core_holder>")
