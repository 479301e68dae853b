// The per-loop queue behind Deadline: every connection deadline of one event
// loop, ordered by when each is placed to come due, under one timer.

#include <boost/intrusive/set.hpp>

#include "http/engine_internal.hpp"

namespace tolvu::http {

class DeadlineQueue final : public asio::execution_context::service {
 public:
  using key_type = DeadlineQueue;
  static inline asio::execution_context::id id;

  explicit DeadlineQueue(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~DeadlineQueue() override { Unlink(); }

  // Once per loop: the timer needs the loop's executor, the service only knows its context.
  void Bind(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (!timer_) timer_.emplace(ex);
  }

  void Place(Deadline& d) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    if (d.hook_.is_linked()) set_.erase(set_.iterator_to(d));
    d.placed_ = d.due_;
    set_.insert(d);
    if (d.placed_ < timer_at_) ArmTimer(d.placed_);
  }

  void Remove(Deadline& d) {
    std::lock_guard lock(mu_);
    if (d.hook_.is_linked()) set_.erase(set_.iterator_to(d));
    d.placed_ = Clock::time_point::max();
    // A pending wait is work that keeps the loop running: a loop asked to end
    // once its connections are gone must not wait for a timer nobody needs.
    if (set_.empty() && timer_ && timer_at_ != Clock::time_point::max()) {
      timer_at_ = Clock::time_point::max();
      ++generation_;
      timer_->cancel();
    }
  }

 private:
  struct ByPlaced {
    bool operator()(const Deadline& a, const Deadline& b) const { return a.placed_ < b.placed_; }
  };
  using Set =
      boost::intrusive::multiset<Deadline,
                                 boost::intrusive::member_hook<Deadline, decltype(Deadline::hook_), &Deadline::hook_>,
                                 boost::intrusive::compare<ByPlaced>>;

  void shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    set_.clear_and_dispose([](Deadline* d) { d->placed_ = Clock::time_point::max(); });
    timer_.reset();
  }

  void Unlink() {
    set_.clear_and_dispose([](Deadline* d) { d->placed_ = Clock::time_point::max(); });
  }

  // Under mu_.
  void ArmTimer(Clock::time_point at) {
    timer_at_ = at;
    timer_->expires_at(at);  // a wait still pending ends as aborted
    uint64_t gen = ++generation_;
    timer_->async_wait([this, gen](const boost::system::error_code& ec) {
      if (!ec) Fire(gen);
    });
  }

  void Fire(uint64_t gen) {
    struct Due {
      std::shared_ptr<void> owner;
      Deadline* d;
    };
    std::vector<Due> due;
    {
      std::lock_guard lock(mu_);
      if (gen != generation_ || shut_) return;
      timer_at_ = Clock::time_point::max();
      auto now = Clock::now();
      while (!set_.empty() && set_.begin()->placed_ <= now) {
        Deadline& d = *set_.begin();
        set_.erase(set_.begin());
        d.placed_ = Clock::time_point::max();
        // A deadline whose owner is going away is left alone: its owner's
        // destructor may be waiting for this lock on another thread.
        auto owner = d.call_(d.owner_, false);
        if (!owner || d.stopped_) continue;
        if (d.due_ <= now) {
          d.stopped_ = true;
          due.push_back({std::move(owner), &d});
        } else if (d.due_ != Clock::time_point::max()) {
          d.placed_ = d.due_;
          set_.insert(d);
        }
      }
      if (!set_.empty()) ArmTimer(set_.begin()->placed_);
    }
    for (auto& [owner, d] : due) d->call_(d->owner_, true);
  }

  std::mutex mu_;  // the loop places entries; a session may end on a worker thread
  Set set_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  uint64_t generation_ = 0;
  bool shut_ = false;
};

DeadlineQueue& Deadline::QueueFor(const asio::any_io_executor& ex) {
  auto& q = asio::use_service<DeadlineQueue>(asio::query(ex, asio::execution::context));
  q.Bind(ex);
  return q;
}

Deadline::~Deadline() { queue_->Remove(*this); }

void Deadline::Arm() { queue_->Place(*this); }

void Deadline::Stop() {
  stopped_ = true;
  queue_->Remove(*this);
}

}  // namespace tolvu::http
