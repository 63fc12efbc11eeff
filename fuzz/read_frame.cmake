vl_fuzz(fuzz_read_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_frame.cpp LIBS vl_transport)
