vl_test(vl_session_agent_tests
  SOURCES agent_discovery_test.cpp agent_shared_file_test.cpp agent_admission_test.cpp agent_run_test.cpp agent_dispatch_test.cpp agent_host_sender_test.cpp
  LIBS vl_session)
target_include_directories(vl_session_agent_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
