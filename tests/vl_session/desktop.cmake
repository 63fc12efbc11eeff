vl_test(vl_session_desktop_tests
  SOURCES desktop_stream_test.cpp desktop_host_test.cpp desktop_x11_test.cpp desktop_capture_x11_test.cpp
          desktop_viewer_test.cpp desktop_viewer_bounds_test.cpp
          desktop_viewer_hostile_test.cpp desktop_slow_link_test.cpp desktop_link_gone_test.cpp
  LIBS vl_session vl_test_support
  # The cases that run the session over pipes and sockets, without X.
  TSAN_CASES "SessionLinkGone.*:DesktopStream.*:DesktopHost.*:DesktopCaptureLoop.*:ViewerBounds.*:ViewerPicture.*:ViewerHostile.*:ViewerLoop.*:ViewerTransfers.*:TransferRows.*:SlowLink.*")
target_include_directories(vl_session_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# Counts every heap byte of its process, so it runs alone in an executable of its own.
vl_test(vl_session_desktop_memory_tests
  SOURCES desktop_memory_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/heap_count.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_desktop_memory_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# What a hostile host costs the viewer; counts every heap byte of its process.
vl_test(vl_session_viewer_memory_tests
  SOURCES viewer_memory_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/heap_count.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_viewer_memory_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
