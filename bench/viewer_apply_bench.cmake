add_executable(viewer_apply_bench ${CMAKE_CURRENT_LIST_DIR}/viewer_apply_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/vl_remote/codec_pictures.cpp)
target_include_directories(viewer_apply_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(viewer_apply_bench PRIVATE VL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(viewer_apply_bench PRIVATE vl_session PkgConfig::LZ4 PkgConfig::TURBOJPEG)
