vl_fuzz(fuzz_identity_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_file.cpp LIBS vl_core)
