add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/vl_remote/codec_pictures.cpp)
target_include_directories(codec_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(codec_bench PRIVATE VL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(codec_bench PRIVATE vl_remote PkgConfig::LZ4 PkgConfig::TURBOJPEG)
