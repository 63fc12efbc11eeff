add_executable(secure_bench ${CMAKE_CURRENT_LIST_DIR}/secure_bench.cpp)
target_link_libraries(secure_bench PRIVATE vl_transport)
target_link_libraries(secure_bench PRIVATE OpenSSL::SSL)
