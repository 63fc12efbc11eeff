#include "vl_core/async/tokens.h"

#include <asio/detail/strand_executor_service.hpp>
#include <asio/execution_context.hpp>

#include <shared_mutex>

namespace vl_core::async {
namespace tokens_detail {

// Every live core of one run time. Shared with the cores so that it outlives
// the service that closes it: frames torn down after the service is gone
// still drop their cores here.
struct Hub {
  std::mutex m;
  Core* first = nullptr;
  // Held shared while a waiter is being resumed from any thread, and
  // exclusively while closing: a thread of our own that resumes a task as the
  // run time goes finishes before the run time's parts are freed, or finds
  // its core closed and does nothing.
  std::shared_mutex life;

  // The run time is shutting down: no core may park again, and the parked
  // waits are dropped, their tasks with them.
  void close() {
    Waiter* dropped = nullptr;
    {
      std::unique_lock gate(life);
      std::unique_lock lk(m);
      for (Core* c = first; c; c = c->hub_next) {
        std::unique_lock ck(c->m);
        c->dead = true;
        if (c->head) {
          c->tail->next = dropped;
          dropped = c->head;
          c->head = c->tail = nullptr;
        }
      }
    }
    // Without any lock: a dropped task's frame drops pipe ends and queues,
    // which give tokens and release cores of this hub.
    while (dropped) {
      Waiter* w = dropped;
      dropped = w->next;
      w->drop();
    }
  }
};

namespace {

class HubService final : public asio::execution_context::service {
 public:
  using key_type = HubService;
  static inline asio::execution_context::id id;
  explicit HubService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), hub_(std::make_shared<Hub>()) {}
  std::shared_ptr<Hub> hub() const { return hub_; }

 private:
  void shutdown() override { hub_->close(); }
  std::shared_ptr<Hub> hub_;
};

}  // namespace

std::shared_ptr<Hub> hub_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // A wake-up under way (the gate held shared) posts to its task's strand,
  // and Asio's strand service takes the strands' queues at its shutdown
  // while such a post may still be filling one. Services shut down newest
  // first: the strands' service is made before the hub's, so that the hub
  // closes, and waits for those wake-ups, before the strands go.
  (void)asio::use_service<asio::detail::strand_executor_service>(ctx);
  return asio::use_service<HubService>(ctx).hub();
}

void close_waits(asio::execution_context& ctx) { asio::use_service<HubService>(ctx).hub()->close(); }

Core::Core(std::shared_ptr<Hub> h, size_t initial, size_t c) : count(initial), cap(c), hub(std::move(h)) {
  std::unique_lock lk(hub->m);
  hub_next = hub->first;
  if (hub->first) hub->first->hub_prev = this;
  hub->first = this;
}

Core::~Core() {
  std::unique_lock lk(hub->m);
  if (hub_prev) hub_prev->hub_next = hub_next;
  else hub->first = hub_next;
  if (hub_next) hub_next->hub_prev = hub_prev;
}

bool Core::park(Waiter* w, std::error_code& now) {
  std::unique_lock lk(m);
  if (count > 0) {
    --count;
    now = {};
    return false;
  }
  if (dead) {
    now = asio::error::operation_aborted;
    return false;
  }
  w->next = nullptr;
  if (tail) tail->next = w;
  else head = w;
  tail = w;
  return true;
}

Waiter* Core::unpark(uint64_t wanted) {
  std::unique_lock lk(m);
  Waiter* prev = nullptr;
  for (Waiter* w = head; w; prev = w, w = w->next) {
    if (w->id != wanted) continue;
    if (prev) prev->next = w->next;
    else head = w->next;
    if (tail == w) tail = prev;
    return w;
  }
  return nullptr;
}

}  // namespace tokens_detail

Tokens::Tokens(const asio::any_io_executor& ex, size_t initial, size_t cap)
    : c_(std::make_shared<tokens_detail::Core>(tokens_detail::hub_of(ex), initial, cap)) {}

Tokens::~Tokens() {
  std::shared_lock gate(c_->hub->life);
  tokens_detail::Waiter* w;
  {
    std::unique_lock lk(c_->m);
    w = c_->head;
    c_->head = c_->tail = nullptr;
  }
  while (w) {
    auto* next = w->next;
    w->complete(asio::error::operation_aborted);
    w = next;
  }
}

void tokens_detail::give(Core& c) {
  std::shared_lock gate(c.hub->life);
  Waiter* w;
  {
    std::unique_lock lk(c.m);
    w = c.head;
    if (!w) {
      if (c.count < c.cap) ++c.count;
      return;
    }
    c.head = w->next;
    if (!c.head) c.tail = nullptr;
  }
  w->complete({});
}

void Tokens::give() { tokens_detail::give(*c_); }

bool Tokens::try_take() {
  std::unique_lock lk(c_->m);
  if (c_->count == 0) return false;
  --c_->count;
  return true;
}

}  // namespace vl_core::async
