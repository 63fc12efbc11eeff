target_sources(vl_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_establish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_loop.cpp)
target_link_libraries(vl_session PUBLIC vl_relay)
