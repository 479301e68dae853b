#pragma once
// The node's replicated key-value store on RocksDB.
//
// Keys are "/"-paths (normalised: "" -> "/", a missing leading "/" is added);
// values are opaque bytes kept in a StoredValue envelope. Deletes write
// tombstones. Every write is synchronous (durable before it returns).
//
// Local writes (Set, SetWithTTL, Delete) notify matching subscriptions and are
// handed to the attached ChangeSink (the cluster). Replicated writes (BatchSet,
// SetWithMetadata, DeleteWithMetadata) notify subscriptions that accept
// replicated changes and are never handed to the sink again.
//
// One process at a time holds the engine; another process of the same data
// directory queues for it (DbLockQueue) and the holder yields within 250 ms.
// Operations issued during a yield wait and complete after the reacquire.
//
// Thread safety: every operation may be called from any thread, including from
// inside a subscription callback or an Iterate function. After Close every
// operation returns an error ("database is closed"); after a failed reopen
// following a yield, "database unavailable".
//
// Callback pools never deadlock the database:
//  - notifications and the hand-off to the ChangeSink happen after the write
//    has left the access lock, so a writer waiting for a callback slot never
//    holds up a yield or Close;
//  - a write made on a callback's own thread never waits for a slot: its
//    notifications queue behind the busy slots and run as soon as one frees;
//  - while a yield is under way (and after Close) no writer waits for a slot,
//    so onYield may wait for a writer whose pool is full of callbacks that
//    are themselves waiting at the shut gate.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "store/stored_value.hpp"
#include "store/subscriptions.hpp"

namespace tolvu::store {

// One local change as the database hands it to an attached cluster. The
// timestamps and expiry are those of the stored envelope, so every server
// stores the same update time and the same expiry.
struct LocalChange {
  std::string key;    // normalised key
  std::string value;  // the caller's bytes (not the envelope); empty for a delete
  EventType event = EventType::kSet;
  Time created_at;  // zero for a delete
  Time updated_at;  // the write's update (or deletion) time
  Time expires_at;  // zero when the value does not expire
  std::string server_id;
};

// What the database needs of a cluster. Called on the writer's thread after the
// write is durable and outside the database's access lock, so it may block (a
// flush that sends) without holding up a yield or Close; it must not expect an
// answer from the database on another thread while blocking.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void OnLocalChange(const LocalChange& change) = 0;
};

// One received change for BatchSet. Keys are stored exactly as given.
struct BatchOperation {
  std::string key;
  std::string value;
  Time time;              // the change's update time
  std::string server_id;  // the writing server
  std::string operation;  // "set" or "delete"; anything else is skipped
  Time expires_at;        // received expiry ("set"); zero for none
};

struct DbStats {
  int levels = 7;              // levels of the engine
  int64_t total_size = 0;      // bytes of table files over all levels
  int64_t blob_size = 0;       // bytes of blob files (values kept apart from the tree)
  int64_t memtable_size = 0;   // bytes held in memtables, not yet flushed
  int64_t estimated_keys = 0;  // the engine's estimate of its keys (tombstones included)
};

struct DatabaseOptions {
  std::string path;         // the engine's directory (created when missing)
  std::string server_id;    // the configuration's "id": written into envelopes, used in subscription ids
  bool sync_writes = true;  // logged only: every write is synchronous regardless
  // Current time; tests inject a clock to move past expiries without sleeping.
  std::function<Time()> clock;
  // Periods of the background work; tests shorten them.
  Duration backup_interval = std::chrono::hours(24);
  Duration cleanup_interval = std::chrono::hours(1);
  Duration monitor_interval = std::chrono::milliseconds(250);
  Duration open_poll_interval = std::chrono::milliseconds(500);
  Duration reacquire_poll_interval = std::chrono::milliseconds(10);
};

class Database {
 public:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  ~Database();  // closes when still open
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // --- writes ---
  Status Set(std::string_view key, std::string_view value);
  // ttl in seconds; 0 or negative stores no expiry.
  Status SetWithTTL(std::string_view key, std::string_view value, int64_t ttl_seconds);
  // Writes a tombstone (also for a key that never existed).
  Status Delete(std::string_view key);
  // Applies received changes in one synchronous batch; returns how many were added.
  Result<int> BatchSet(std::span<const BatchOperation> ops);
  // Single-record forms of the batch apply (replicated; not handed to the sink).
  Status SetWithMetadata(std::string_view key, std::string_view value, Time updated_at, std::string_view server_id);
  Status DeleteWithMetadata(std::string_view key, Time deleted_at, std::string_view server_id);

  // --- reads ---
  // nullopt for absent, deleted, empty and expired values.
  Result<std::optional<std::string>> Get(std::string_view key);
  Result<bool> Exists(std::string_view key);
  // The raw envelope (tombstones and expired included); not found is an ErrorKind::kNotFound error.
  Result<StoredValue> GetMetadata(std::string_view key);
  // -1 absent or expired, 0 no expiry (or under a second left), else whole seconds left.
  Result<int64_t> GetTTL(std::string_view key);

  // --- scans (byte order of keys; live records only unless said otherwise) ---
  // limit <= 0: no limit. Expired records are skipped and not counted for the offset.
  Result<std::vector<std::string>> Keys(std::string_view pattern, int limit = 0, int offset = 0);
  Result<int64_t> Count(std::string_view pattern);
  using IterateFn = std::function<Status(const std::string& key, const std::string& value)>;
  // Skips tombstones and empty values but passes expired records on. An error
  // returned by fn ends the walk and is returned.
  Status Iterate(std::string_view pattern, const IterateFn& fn);
  // Records exactly one segment below the prefix.
  Status IteratePrefix(std::string_view prefix, const IterateFn& fn);
  // Every decodable record with its envelope, tombstones, empty and expired
  // values included (the cluster's pull answers).
  using RecordFn = std::function<Status(const std::string& key, const StoredValue& record)>;
  Status IterateRecords(std::string_view pattern, const RecordFn& fn);

  Result<DbStats> GetStats();

  // Idempotent; drops the subscriptions, stops the background work, closes the
  // engine and leaves the lock queue.
  Status Close();
  bool IsClosed() const;

  // --- cluster hand-off ---
  // Attaches (or replaces, or with nullptr detaches) the sink of local changes.
  void SetCluster(std::shared_ptr<ChangeSink> sink);

  // --- hand-over between processes ---
  // onYield runs on the monitor thread after new operations are held back and
  // before the engine closes: it must not wait for a database operation.
  // onReacquire runs after operations resumed; it may use the database.
  void SetYieldCallbacks(std::function<void()> on_yield, std::function<void()> on_reacquire);

  // --- subscriptions (work while the database is yielded) ---
  Result<std::string> Subscribe(std::string_view pattern, bool include_replicated, SubscriptionCallback cb);
  Result<std::string> SubscribeMetrics(std::string_view pattern, bool include_replicated, SubscriptionCallback cb);
  Result<std::string> SubscribeWithPriority(std::string_view pattern, bool include_replicated,
                                            SubscriptionPriority priority, SubscriptionCallback cb);
  Status Unsubscribe(std::string_view id);
  int UnsubscribeAll(std::string_view pattern);
  std::vector<Subscription> GetSubscriptions() const;
  // Waits until no subscription callback is queued or running.
  void WaitForCallbacks();

  // --- backups and maintenance ---
  // Into "<backup root>/backup_<local time>", then keeps the ten newest such directories.
  Status BackupDatabase();
  // Into the given directory (created 0700; files 0600), then prunes.
  Status Backup(const std::string& dir);
  // Restores "<dir>/db.backup" (keys as stored, tombstones and expiries kept).
  Status Load(const std::string& dir);
  // Removes tombstones deleted more than seven days ago.
  Status CleanupOldTombstones();
  void PruneOldBackups();
  // The directory "backup" beside the database directory.
  std::string BackupRoot() const;

  // Timed write/read/list series, logged at INFO.
  void RunBenchmark();

  const std::string& path() const;
  const std::string& server_id() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits for this process's turn in the directory's lock queue, opens the engine
// and starts the background loops. "failed to acquire database lock: ...",
// "failed to open DB: ...".
Result<std::unique_ptr<Database>> OpenDatabase(DatabaseOptions options);
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool sync_writes, const std::string& server_id);

}  // namespace tolvu::store
