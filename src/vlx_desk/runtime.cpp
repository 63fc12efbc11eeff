#include "vlx_desk/runtime.h"

namespace vlx_desk {

Runtime::Runtime(unsigned threads) : guard_(io_.get_executor()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace vlx_desk
