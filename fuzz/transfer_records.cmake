vl_fuzz(fuzz_chunk_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_codec.cpp LIBS vl_transfer)
vl_fuzz(fuzz_sidecar SOURCES ${CMAKE_CURRENT_LIST_DIR}/sidecar.cpp LIBS vl_transfer)
