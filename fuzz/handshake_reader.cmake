vl_fuzz(fuzz_handshake_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_reader.cpp
  LIBS vl_transport)
