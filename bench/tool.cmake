# Stamping a program with the tool versus `cp` and `cp` with a flush, with the share of each of the
# tool's stages from a benchmark-only build of the tool that times them (bench/tool_stages.h forced
# in, as the fault-injection build forces its wrappers in, and tool_stages.cpp linked in). The
# benchmark runs on Linux; the Windows build makes its staged tool too, for the benchmark to run
# under Wine.
if(TARGET qel_icon_stamp AND TARGET qel_pe)
  add_executable(qel_icon_stamp_staged ${QEL_TOOL_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/tool_stages.cpp)
  target_compile_options(qel_icon_stamp_staged PRIVATE -include ${CMAKE_CURRENT_LIST_DIR}/tool_stages.h)
  target_link_libraries(qel_icon_stamp_staged PRIVATE icon_stamp qel_pe qel_warnings qel_plain_cxx qel_tool_version)
  qel_icon_stamp_platform(qel_icon_stamp_staged)
endif()

if(TARGET qel_icon_stamp_staged AND TARGET qel_test_support AND NOT WIN32)

  add_executable(qel_bench_tool ${CMAKE_CURRENT_LIST_DIR}/tool_stamp_vs_copy.cpp)
  target_link_libraries(qel_bench_tool PRIVATE qel_test_support qel_pe qel_warnings)
  target_compile_definitions(qel_bench_tool PRIVATE QEL_TOOL="$<TARGET_FILE:qel_icon_stamp>"
                                                    QEL_STAGED_TOOL="$<TARGET_FILE:qel_icon_stamp_staged>")
  add_dependencies(qel_bench_tool qel_icon_stamp qel_icon_stamp_staged)
endif()
