vl_fuzz(fuzz_desktop_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_command.cpp LIBS vl_proto_remote)
