#pragma once
// The request check the proxy asks of a web application firewall before it
// routes a request. The proxy owns this contract; a WAF implements it and
// publishes itself in the process-wide slot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mesh/mesh_net.hpp"

namespace tolvu::proxy {

enum class WafAction : uint8_t {
  kAllow = 0,
  kBlocklisted = 1,  // the client address is on the blocklist
  kRule = 2,         // an inline rule matched
};

// An allow verdict has every field zero or empty; any other action blocks.
struct WafVerdict {
  uint8_t action = 0;
  std::string rule_id;      // action 2 only
  std::string category;     // action 2 only
  std::string description;  // action 2 only
  std::string reason;       // action 1 only

  bool Blocks() const { return action != 0; }
  bool operator==(const WafVerdict&) const = default;
};

// Called concurrently from every event loop on the request path: it must not
// block and must not take a lock shared between loops.
class WafChecker {
 public:
  virtual ~WafChecker() = default;
  // path is already percent-decoded; raw_query is not; user_agent is "" when absent.
  virtual WafVerdict Check(const mesh::IpAddr& client, std::string_view method, std::string_view host,
                           std::string_view path, std::string_view raw_query, std::string_view user_agent) = 0;
};

// One reference to the installed checker, stored and loaded atomically. An
// unset slot or an empty checker means no WAF is installed.
class WafCheckerSlot {
 public:
  WafCheckerSlot() : version_(NextVersion()) {}
  WafCheckerSlot(const WafCheckerSlot&) = delete;
  WafCheckerSlot& operator=(const WafCheckerSlot&) = delete;

  void Store(std::shared_ptr<WafChecker> checker) {
    {
      std::lock_guard l(mu_);
      checker_.swap(checker);
    }
    version_.store(NextVersion(), std::memory_order_release);
    // The old checker is let go outside the lock.
  }
  std::shared_ptr<WafChecker> Load() const {
    std::lock_guard l(mu_);
    return checker_;
  }
  // The same for the request path: the calling thread keeps a reference and
  // takes the slot's again only when it has changed since (one load per
  // call). The pointer is valid until this thread's next call; a checker the
  // slot let go of is let go by each thread at its next call.
  WafChecker* LoadForThread() const;

  // The slot of this process; the WAF plugin is its only writer.
  static WafCheckerSlot& Process();

 private:
  // Unique in the process over every slot and store: a thread's reference is
  // never taken for another slot's, even one at the same address.
  static uint64_t NextVersion();

  // A plain lock, not std::atomic<std::shared_ptr> (whose guard is a hidden
  // lock as well, and invisible to ThreadSanitizer): the request path takes
  // it only after the slot has changed.
  mutable std::mutex mu_;
  std::shared_ptr<WafChecker> checker_;
  std::atomic<uint64_t> version_;
};

}  // namespace tolvu::proxy
