// Hand-over of the engine to another process of the same directory.

#include "store/database_impl.hpp"

namespace tolvu::store {
namespace {

void RunCallback(const std::function<void()>& cb, std::string_view which) {
  if (!cb) return;
  try {
    cb();
  } catch (const std::exception& e) {
    LogError("DB {} callback failed: {}", which, e.what());
  } catch (...) {
    LogError("DB {} callback failed", which);
  }
}

}  // namespace

bool Database::Impl::MonitorStopped() {
  std::lock_guard l(monitor_mu);
  return monitor_stop;
}

void Database::Impl::MonitorLoop() {
  std::unique_lock l(monitor_mu);
  while (!monitor_stop) {
    monitor_cv.wait_for(l, opts.monitor_interval, [&] { return monitor_stop; });
    if (monitor_stop) break;
    l.unlock();
    if (queue && queue->HasWaiters()) Yield();
    l.lock();
  }
  LogDebug("Lock monitor stopped");
}

void Database::Impl::Yield() {
  LogInfo("Another process waiting for DB, yielding...");
  auto shut = std::make_shared<Notification>();
  yielding = true;
  gate.store(shut);
  gate_shut.store(true, std::memory_order_release);
  // Writers waiting for a callback slot whose holder now waits at the gate
  // would otherwise keep the exclusive lock (and onYield) waiting forever.
  subs->SetBackpressure(false);
  auto reopen_gate = [&] {
    yielding = false;
    gate_shut.store(false, std::memory_order_release);
    shut->Notify();
    if (!closed) subs->SetBackpressure(true);
  };
  std::function<void()> yield_cb, reacquire_cb;
  {
    std::lock_guard l(callbacks_mu);
    yield_cb = on_yield;
  }
  RunCallback(yield_cb, "yield");

  std::unique_lock a(access);
  {
    std::lock_guard s(state_mu);
    if (closed) {
      a.unlock();
      reopen_gate();
      return;
    }
    backup_loop->Pause();
    cleanup_loop->Pause();
  }
  if (auto s = engine->Close(); !s.ok()) LogError("Failed to close RocksDB during yield: {}", s.ToString());
  engine.reset();
  queue->Release();
  a.unlock();
  LogInfo("DB yielded, waiting for turn in queue...");

  auto turn = queue->WaitForTurnEvery(opts.reacquire_poll_interval, [this] { return MonitorStopped(); });
  if (!turn && !turn.error().Is(ErrorKind::kStopped)) LogError("Failed to re-enter lock queue: {}", turn.error());
  if (!turn && turn.error().Is(ErrorKind::kStopped)) {
    // Closed while we waited: leave the queue, let the waiters see the close.
    queue->Release();
    reopen_gate();
    return;
  }
  auto reopened = OpenEngine();
  if (!reopened) {
    LogError("Failed to reopen RocksDB after yield: {}", reopened.error());
    {
      std::unique_lock a2(access);
      unavailable = true;
    }
    // Nobody else is blocked behind an entry that will never use the engine.
    queue->Release();
    reopen_gate();
    return;
  }
  {
    std::unique_lock a2(access);
    std::lock_guard s(state_mu);
    if (closed) {
      (*reopened)->Close();
      reopened->reset();
      a2.unlock();
      queue->Release();
      reopen_gate();
      return;
    }
    engine = std::move(*reopened);
    backup_loop->Resume();
    cleanup_loop->Resume();
    reopen_gate();
  }
  {
    std::lock_guard l(callbacks_mu);
    reacquire_cb = on_reacquire;
  }
  RunCallback(reacquire_cb, "reacquire");
  LogInfo("DB reacquired, operations resumed");
}

}  // namespace tolvu::store
