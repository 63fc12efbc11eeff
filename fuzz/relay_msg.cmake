# The messages' unit alone, without the relay client that nothing else in
# this tree needs.
vl_fuzz(fuzz_relay_msg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg.cpp ${CMAKE_SOURCE_DIR}/src/vl_relay/relay_msg.cpp
  LIBS vl_proto)
