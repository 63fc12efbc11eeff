vl_test(vl_session_connect_tests
  SOURCES connect_upload_queue_test.cpp connect_known_devices_test.cpp connect_relay_loop_test.cpp
          connect_transfer_test.cpp connect_establish_test.cpp transfer_relay_test.cpp
  LIBS vl_session vl_test_support)
target_include_directories(vl_session_connect_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# Walks a folder as an unprivileged user, in a process of its own.
add_executable(connect_walk_child connect_walk_child.cpp)
target_link_libraries(connect_walk_child PRIVATE vl_session)
add_dependencies(vl_session_connect_tests connect_walk_child)
target_compile_definitions(vl_session_connect_tests PRIVATE CONNECT_WALK_CHILD="$<TARGET_FILE:connect_walk_child>")
