target_sources(vl_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_devices.cpp)
