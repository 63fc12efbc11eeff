#include <pthread.h>

#include <cstring>

#include "vl_session/threads.h"

namespace vl_session {

void name_this_thread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace vl_session
