# The library's parsers and text functions.
foreach(target ico_build stamp_read stamp_file quote_roundtrip pe_check log_tail)
  qel_add_fuzzer(fuzz_${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/library_${target}.cpp LIBS icon_stamp qel_test_support)
endforeach()
# The log's lines read from its end, the reference that the reading from the front is held to.
target_sources(fuzz_log_tail PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/log_tail_reader.cpp)
