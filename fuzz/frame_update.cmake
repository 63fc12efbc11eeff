vl_fuzz(fuzz_frame_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_update.cpp LIBS vl_proto_remote)
