#pragma once
// Internals of Database shared by its .cpp files. Only store/*.cpp include
// this: it pulls in RocksDB.

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/log.hpp"
#include "foundation/notification.hpp"
#include "foundation/periodic_task.hpp"
#include "store/database.hpp"
#include "store/db_lock_queue.hpp"

namespace tolvu::store {

// RocksDB's own log lines, through the project's logger: its INFO chatter at
// DEBUG, warnings and errors as such.
class EngineLogger : public rocksdb::Logger {
 public:
  EngineLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), log_("DB - ") {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override;

 private:
  PrefixLogger log_;
};

Error EngineError(const rocksdb::Status& s);

struct Database::Impl {
  DatabaseOptions opts;
  std::unique_ptr<DbLockQueue> queue;
  std::shared_ptr<EngineLogger> logger;
  rocksdb::Options engine_options;
  rocksdb::WriteOptions write_options;
  std::unique_ptr<rocksdb::DB> engine;  // replaced only under the exclusive access lock
  std::unique_ptr<SubscriptionManager> subs;
  std::atomic<std::shared_ptr<ChangeSink>> sink;

  std::shared_mutex access;                         // shared: every operation; exclusive: Close and the yield
  std::mutex state_mu;                              // taken inside `access`
  std::atomic<std::shared_ptr<Notification>> gate;  // fired: the gate is open
  // Set while `gate` holds an unfired signal: the open gate costs one load.
  std::atomic<bool> gate_shut{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> yielding{false};
  std::atomic<bool> unavailable{false};  // the reopen after a yield failed

  std::mutex callbacks_mu;
  std::function<void()> on_yield, on_reacquire;

  std::mutex monitor_mu;
  std::condition_variable monitor_cv;
  bool monitor_stop = false;
  std::thread monitor;
  std::unique_ptr<PeriodicTask> backup_loop, cleanup_loop;

  Time Now() const { return opts.clock ? opts.clock() : Time::Now(); }
  Result<std::unique_ptr<rocksdb::DB>> OpenEngine();

  // One pass of the gate: the access lock held shared and the engine.
  class Pass {
   public:
    Pass(Impl* owner, std::shared_lock<std::shared_mutex> lock, rocksdb::DB* db, bool nested);
    Pass(Pass&& o) noexcept;
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    rocksdb::DB* db() const { return db_; }

   private:
    Impl* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    rocksdb::DB* db_;
    bool active_ = true;
    bool nested_;
  };
  // Waits at the gate, then takes the access lock shared. A call made while
  // this thread already holds a pass (from an Iterate function) reuses it.
  Result<Pass> Enter();

  void MonitorLoop();
  void Yield();
  bool MonitorStopped();
  void JoinBackground();
};

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// The key and value an iterator stands on. They live in RocksDB's memtable,
// written by its own memcpy and published through atomics compiled outside
// ThreadSanitizer, so a TSan build reads them into copies with reads ignored:
// those writes would otherwise pass for races with every later read of ours.
// Other builds read them in place.
class IteratorEntry {
 public:
  explicit IteratorEntry(const rocksdb::Iterator& it) {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    key_owned_.assign(it.key().data(), it.key().size());
    value_owned_.assign(it.value().data(), it.value().size());
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    key_ = key_owned_;
    value_ = value_owned_;
#else
    key_ = it.key().ToStringView();
    value_ = it.value().ToStringView();
#endif
  }
  IteratorEntry(const IteratorEntry&) = delete;
  IteratorEntry& operator=(const IteratorEntry&) = delete;

  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }

 private:
#if defined(__SANITIZE_THREAD__)
  std::string key_owned_, value_owned_;
#endif
  std::string_view key_, value_;
};

}  // namespace tolvu::store
