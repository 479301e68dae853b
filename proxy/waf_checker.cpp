#include "proxy/waf_checker.hpp"

namespace tolvu::proxy {
namespace {

// The checker this thread took last, and the version of the slot it came from.
struct ThreadChecker {
  uint64_t version = 0;  // no slot has it
  std::shared_ptr<WafChecker> held;
};
thread_local ThreadChecker t_checker;

}  // namespace

uint64_t WafCheckerSlot::NextVersion() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

WafChecker* WafCheckerSlot::LoadForThread() const {
  ThreadChecker& t = t_checker;
  uint64_t v = version_.load(std::memory_order_acquire);
  if (v != t.version) {
    // Read before the checker: a store in between raises the version again,
    // so the next call takes the newer one.
    t.held = Load();
    t.version = v;
  }
  return t.held.get();
}

WafCheckerSlot& WafCheckerSlot::Process() {
  static WafCheckerSlot slot;
  return slot;
}

}  // namespace tolvu::proxy
