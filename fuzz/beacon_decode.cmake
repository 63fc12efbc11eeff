# The decoder is the discovery unit's own: built here with it alone, not with
# the whole session layer, which nothing else in this tree needs.
vl_fuzz(fuzz_beacon_decode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/beacon_decode.cpp ${CMAKE_SOURCE_DIR}/src/vl_session/discovery/discovery.cpp
  LIBS vl_transport)
