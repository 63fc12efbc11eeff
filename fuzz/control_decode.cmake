vl_fuzz(fuzz_control_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_decode.cpp LIBS vl_proto)
