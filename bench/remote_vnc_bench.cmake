add_executable(remote_vnc_bench ${CMAKE_CURRENT_LIST_DIR}/remote_vnc_bench.cpp)
pkg_check_modules(VL_VNC_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(remote_vnc_bench PRIVATE vl_session PkgConfig::VL_VNC_BENCH_X11)
# The run time and the loopback key of the tests.
target_include_directories(remote_vnc_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
