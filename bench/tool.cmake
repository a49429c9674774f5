# Stamping a program with the tool versus a plain copy of the same program file.
if(TARGET qel_icon_stamp AND TARGET qel_test_support)
  add_executable(qel_bench_tool ${CMAKE_CURRENT_LIST_DIR}/tool_stamp_vs_copy.cpp)
  target_link_libraries(qel_bench_tool PRIVATE qel_test_support qel_warnings)
  target_compile_definitions(qel_bench_tool PRIVATE QEL_TOOL="$<TARGET_FILE:qel_icon_stamp>")
  add_dependencies(qel_bench_tool qel_icon_stamp)
endif()
