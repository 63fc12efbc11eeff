vl_fuzz(fuzz_beacon_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/beacon_decode.cpp LIBS vl_session)
