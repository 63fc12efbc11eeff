vl_fuzz(fuzz_relay_msg SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg.cpp LIBS vl_relay)
