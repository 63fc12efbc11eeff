vl_test(vl_remote_codec_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_encoder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/codec_decoder_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/codec_roundtrip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/codec_pictures.cpp
  LIBS vl_remote PkgConfig::LZ4 PkgConfig::TURBOJPEG)
target_include_directories(vl_remote_codec_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
