vl_test(vl_session_files_tests
  SOURCES files_receiving_test.cpp files_outbound_test.cpp files_host_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_files_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
