vl_fuzz(fuzz_json_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_parse.cpp LIBS vl_core)
