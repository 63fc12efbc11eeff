add_executable(plan_send_bench ${CMAKE_CURRENT_LIST_DIR}/plan_send_bench.cpp)
target_link_libraries(plan_send_bench PRIVATE vlx_desk)
