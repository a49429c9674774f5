# Resource reading and update: contract tests (both hosts), and real mingw programs updated natively
# and run under Wine.
qel_add_test(resource_update_test WIN32_API
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_update_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resource_test_support.cpp
  LIBS icon_stamp qel_test_support)
qel_add_test(resource_read_test WIN32_API
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_read_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resource_test_support.cpp
  LIBS qel_test_support)
