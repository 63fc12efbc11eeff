add_executable(desktop_host_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_host_bench.cpp)
target_link_libraries(desktop_host_bench PRIVATE vl_session)
# The test viewer and the scripted capturer of the session tests drive the host here too.
target_include_directories(desktop_host_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/vl_session)
