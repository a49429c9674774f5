# The resource update as the tool makes it, against a plain copy of the same program, with the
# heap it takes at its peak.
if(TARGET qel_win32 AND TARGET qel_test_support)
  add_executable(qel_bench_resources ${CMAKE_CURRENT_LIST_DIR}/resource_update_vs_copy.cpp)
  target_link_libraries(qel_bench_resources PRIVATE qel_test_support qel_warnings)
  qel_icon_stamp_platform(qel_bench_resources)
  # Every heap call of the subset goes through the counting wrappers of the benchmark.
  target_link_options(qel_bench_resources PRIVATE
    -Wl,--wrap=malloc,--wrap=free,--wrap=calloc,--wrap=realloc)
endif()
