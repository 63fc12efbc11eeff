vl_test(vl_session_agent_tests
  SOURCES agent_discovery_test.cpp agent_shared_file_test.cpp agent_admission_test.cpp agent_run_test.cpp agent_dispatch_test.cpp agent_host_sender_test.cpp
          agent_link_test.cpp agent_permit_test.cpp agent_slow_line_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# Counts every heap byte of its process, so it runs alone in an executable of its own.
vl_test(vl_session_agent_memory_tests
  SOURCES agent_memory_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/heap_count.cpp
  LIBS vl_session)
target_include_directories(vl_session_agent_memory_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# Real agents on a private X server with the platform's capture, input and clipboard.
vl_test(vl_session_agent_x11_tests
  SOURCES agent_x11_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_agent_x11_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
