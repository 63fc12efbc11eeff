add_executable(desk_send_bench ${CMAKE_CURRENT_LIST_DIR}/desk_send_bench.cpp)
target_link_libraries(desk_send_bench PRIVATE vlx_desk vl_test_support)
target_include_directories(desk_send_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/vl_session)
