add_executable(desk_frame_bench ${CMAKE_CURRENT_LIST_DIR}/desk_frame_bench.cpp)
target_link_libraries(desk_frame_bench PRIVATE vlx_desk vl_test_support)
target_include_directories(desk_frame_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/vlx_desk)
