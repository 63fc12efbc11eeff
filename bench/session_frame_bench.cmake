add_executable(session_frame_bench ${CMAKE_CURRENT_LIST_DIR}/session_frame_bench.cpp)
target_link_libraries(session_frame_bench PRIVATE vlx_desk vl_test_support)
target_include_directories(session_frame_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/vlx_desk)
