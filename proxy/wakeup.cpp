/*
 * Decides what a request does after a pass in which no target answered: wake a stopped serverlet
 * and try again, or answer with an error. WakeFlow belongs to one request and remembers whether it
 * has tried to wake and until when it may wait. ServerletWaker looks up instances in the database
 * and creates a pending one under its lock.
 */
#include "proxy/wakeup.hpp"

#include <cstdlib>

#include "foundation/log.hpp"
#include "models/repository.hpp"
#include "models/serverlet.hpp"
#include "proxy/targets.hpp"
#include "store/database.hpp"

namespace tolvu::proxy {

Duration WakeDeadlineSetting() {
  // TOLVU_PROXY_WAKE_DEADLINE_MS: test-only. Milliseconds a request waits for
  // a serverlet it woke, instead of 20 s, so tests of the timeout answer need
  // not sit out the full wait. Unset or not a positive number: 20 s.
  const char* v = std::getenv("TOLVU_PROXY_WAKE_DEADLINE_MS");
  if (!v || !*v) return kWakeDeadline;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  // "500ms" is refused because parsing stops at the "m". A number too large for strtoll comes back
  // as the largest long long and fails the one-hour bound.
  if (*end != '\0' || ms <= 0 || ms > 3'600'000) {
    LogWarn("Proxy: Ignoring TOLVU_PROXY_WAKE_DEADLINE_MS={}: not a number of milliseconds", v);
    return kWakeDeadline;
  }
  return std::chrono::milliseconds(ms);
}

// Drops what is below a millisecond. 90500 ms is 1 minute and 30500 ms, giving "1m30.5s"; 1050 ms
// gives "1.05s", where the padding to three digits keeps the zero. Hours are not split off:
// 3600000 ms is "60m0s".
std::string DurationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  long long minutes = ms / 60000, rest = ms % 60000;
  std::string secs = fmt::format("{}", rest / 1000);
  if (rest % 1000) {
    std::string frac = fmt::format("{:03}", rest % 1000);
    while (frac.back() == '0') frac.pop_back();
    secs += "." + frac;
  }
  if (minutes == 0) return secs + "s";
  return fmt::format("{}m{}s", minutes, secs);
}

bool ServerletWaker::Exists(const std::string& serverlet_id) {
  if (!db_) return false;
  return models::Repository<models::Serverlet>(*db_).Get("/serverlets/" + serverlet_id).has_value();
}

ServerletWaker::Wake ServerletWaker::WakeServerlet(const std::string& id, WakeClock::time_point deadline) {
  Wake out;
  if (!db_) return out;
  std::lock_guard l(mu_);
  auto now = WakeClock::now();
  // Expired entries go first, so a later request is not handed a deadline that has already passed.
  std::erase_if(waking_, [&](const auto& e) { return e.second <= now; });

  auto serverlet = models::Repository<models::Serverlet>(*db_).Get("/serverlets/" + id);
  if (!serverlet) return out;
  auto instances = models::Repository<models::ServerletInstance>(*db_).List("/serverlets/" + id + "/instances/");
  if (instances) {  // a failed listing counts as no instances
    for (const auto& i : *instances) {
      if (i.state == "running") return out;  // nothing to wake
      if (i.state == "pending" || i.state == "creating" || i.state == "starting") {
        // Already waking: wait with the request that woke it.
        auto it = waking_.find(id);
        out.wait = true;
        // If the waking request set its deadline at second 20, one that arrives at second 5 with a
        // deadline of 25 also waits only until 20.
        out.until = it != waking_.end() ? it->second : deadline;
        return out;
      }
    }
  }
  auto inst = models::NewServerletInstance(id, serverlet->image, server_id_, serverlet->runtime, serverlet->ram,
                                           serverlet->cpu, serverlet->env);
  inst.number = 1;
  // A failed create records no deadline and leaves wait false, so the request is answered without
  // a pause.
  if (auto st = models::Repository<models::ServerletInstance>(*db_).Create(inst); !st) {
    LogWarn("Proxy: Failed to awake serverlet {}: {}", id, st.error());
    return out;
  }
  LogInfo("Proxy: Awaking serverlet {} - created instance {}", id, inst.id.substr(0, 8));
  waking_[id] = deadline;
  out.wait = true;
  out.created = true;
  out.until = deadline;
  return out;
}

// Waking is tried only after the first failed pass, and only for the first configured target that
// names a serverlet. Later passes just compare now with until_, which may be earlier than this
// request's own deadline.
WakeFlow::Next WakeFlow::AfterPass(const std::vector<std::string>& configured, bool candidates_empty,
                                   const std::string& last_error, ServerletWaker* waker, WakeClock::time_point now) {
  auto answer = [](int status, std::string message) { return Next{false, status, std::move(message)}; };
  if (!tried_) {
    tried_ = true;
    std::string id;
    for (const auto& t : configured) {
      id = ServerletIdFromTarget(t);
      if (!id.empty()) break;
    }
    if (candidates_empty) {
      if (id.empty()) return answer(502, "Bad gateway: No targets available");
      if (!waker || !waker->Exists(id))
        return answer(502, fmt::format("Bad Gateway: The target serverlet-{} was not found.", id));
    }
    // With candidates but nothing to wait for, the flow falls through to the 502 that carries the
    // pass's own error.
    if (!id.empty() && waker) {
      auto w = waker->WakeServerlet(id, deadline_);
      if (w.wait) {
        woken_ = id;
        until_ = w.until;
      } else if (candidates_empty) {
        return answer(502, "Bad gateway: No targets available");
      }
    }
  }
  if (!woken_.empty() && now < until_) return Next{true, 0, {}};
  if (!woken_.empty())
    return answer(504, fmt::format("Gateway Timeout: The serverlet-{} did not wake up in time ({}). It might still be "
                                   "starting - please try again.",
                                   woken_, DurationText(wait_)));
  if (candidates_empty) return answer(502, "Bad gateway: No targets available");
  if (!last_error.empty()) return answer(502, "Bad gateway: " + last_error);
  return answer(502, "Bad gateway: All targets failed");
}

}  // namespace tolvu::proxy
