vl_fuzz(fuzz_auth_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_decode.cpp LIBS vl_proto)
