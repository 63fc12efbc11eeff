vl_test(vl_session_transfer_tests
  SOURCES transfer_helpers_test.cpp transfer_job_test.cpp transfer_peer_test.cpp transfer_crash_test.cpp transfer_guard_test.cpp
          transfer_router_test.cpp
  LIBS vl_session)
target_include_directories(vl_session_transfer_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_executable(transfer_receiver_child transfer_receiver_child.cpp)
target_link_libraries(transfer_receiver_child PRIVATE vl_session)
add_dependencies(vl_session_transfer_tests transfer_receiver_child)
target_compile_definitions(vl_session_transfer_tests PRIVATE
  TRANSFER_RECEIVER_CHILD="$<TARGET_FILE:transfer_receiver_child>")
