vl_fuzz(fuzz_chunk_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_header.cpp LIBS vl_proto)
