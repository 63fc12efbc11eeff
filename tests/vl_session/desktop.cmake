vl_test(vl_session_desktop_tests
  SOURCES desktop_stream_test.cpp desktop_host_test.cpp desktop_x11_test.cpp desktop_capture_x11_test.cpp
          desktop_viewer_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
