# Needs the session events; built once the session library has its sources.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/vl_session/events.h)
  add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
  target_link_libraries(transfer_bench PRIVATE vl_session)
endif()
