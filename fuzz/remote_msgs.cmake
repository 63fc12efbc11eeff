vl_fuzz(fuzz_frame_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame_update.cpp LIBS vl_proto_remote)
vl_fuzz(fuzz_file_chunk SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_file_chunk.cpp LIBS vl_proto_remote)
vl_fuzz(fuzz_desktop_event SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_desktop_event.cpp LIBS vl_proto_remote)
vl_fuzz(fuzz_desktop_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_desktop_command.cpp
        LIBS vl_proto_remote)
