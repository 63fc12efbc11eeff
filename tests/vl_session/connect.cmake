vl_test(vl_session_connect_tests
  SOURCES connect_upload_queue_test.cpp connect_known_devices_test.cpp connect_relay_loop_test.cpp
          connect_transfer_test.cpp connect_establish_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_connect_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
