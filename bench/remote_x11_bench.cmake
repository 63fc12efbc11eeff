add_executable(remote_x11_bench ${CMAKE_CURRENT_LIST_DIR}/remote_x11_bench.cpp)
pkg_check_modules(VL_BENCH_X11 REQUIRED IMPORTED_TARGET x11 xext xfixes xtst xdamage)
target_link_libraries(remote_x11_bench PRIVATE vl_remote vl_test_support PkgConfig::VL_BENCH_X11)
