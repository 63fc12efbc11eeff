# The codec alone: the rest of vl_relay needs the coroutine run time.
vl_fuzz(fuzz_relay_msg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/vl_relay/relay_msg.cpp
  LIBS vl_proto)
