vl_fuzz(fuzz_tile_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/tile_decoder.cpp LIBS vl_remote)
vl_fuzz(fuzz_jpeg_tile SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_tile.cpp LIBS vl_remote)
