vl_fuzz(fuzz_file_chunk SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_chunk.cpp LIBS vl_proto_remote)
