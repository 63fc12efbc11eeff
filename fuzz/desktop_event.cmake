vl_fuzz(fuzz_desktop_event SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_event.cpp LIBS vl_proto_remote)
