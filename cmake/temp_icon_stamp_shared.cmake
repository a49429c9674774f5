# Stand-in for the native shared library of the game's calls until its own target lands: the same
# name and output (libqel_icon_stamp.so), the library's sources and a version call.
if(NOT WIN32 AND NOT TARGET icon_stamp_shared)
  add_library(icon_stamp_shared SHARED
    ${PROJECT_SOURCE_DIR}/port/platform/icon_stamp.cpp
    ${PROJECT_SOURCE_DIR}/port/platform/icon_stamp_file.cpp
    ${PROJECT_SOURCE_DIR}/port/platform/icon_stamp_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/temp_icon_stamp_version.cpp)
  target_include_directories(icon_stamp_shared PRIVATE ${PROJECT_SOURCE_DIR}/port/platform)
  math(EXPR number "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
  target_compile_definitions(icon_stamp_shared PRIVATE QEL_ICON_STAMP_VERSION="${PROJECT_VERSION}"
    QEL_ICON_STAMP_NUMBER=${number})
  target_link_libraries(icon_stamp_shared PRIVATE qel_warning_flags qel_plain_cxx)
  set_target_properties(icon_stamp_shared PROPERTIES OUTPUT_NAME qel_icon_stamp)
endif()
