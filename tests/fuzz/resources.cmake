# The resource reader over arbitrary bytes and the resource rewriter over mutated program images.
if(TARGET qel_win32)
  qel_add_fuzzer(fuzz_resource_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource_reader.cpp LIBS qel_win32)
  qel_add_fuzzer(fuzz_resource_rewriter SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resource_rewriter.cpp
    LIBS qel_win32 icon_stamp qel_test_support)
  foreach(target fuzz_resource_reader fuzz_resource_rewriter)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/port/win32)
  endforeach()
endif()
