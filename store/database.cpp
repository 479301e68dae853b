/*
 * Keeps keys and values in RocksDB, each value wrapped in an envelope with its times, server id
 * and, where set, an expiry or deletion mark. Reads, writes and scans first call Enter, whose Pass
 * holds the shared side of the access lock; Close takes the exclusive side, so the engine is not
 * freed under a running call. A write encodes its envelope, stores it under a pass, gives the pass
 * back and only then notifies subscribers. OpenDatabase waits for its turn in the lock queue
 * before it opens the engine and starts the background threads; Close stops them, closes the
 * engine and then gives the turn back.
 */
#include "store/database.hpp"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "store/database_impl.hpp"

namespace tolvu::store {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxUnix = 253402300799;  // 9999-12-31T23:59:59Z

// The database this thread holds a pass for, and how many passes are alive on the thread. Enter
// reads both to recognise a call made from inside another call, such as a Get from an Iterate
// callback.
thread_local const Database::Impl* t_pass_owner = nullptr;
thread_local int t_pass_depth = 0;

// Turns an exception thrown while encoding into an error result, so that BatchSet can skip one bad
// record and go on with the rest.
Result<std::string> Marshal(const StoredValue& v, std::string_view what) {
  try {
    return EncodeStoredValue(v);
  } catch (const std::exception& e) {
    return Failf("failed to marshal {}: {}", what, e.what());
  }
}

// The live value under key, as Get sees it.
Result<std::optional<std::string>> ReadLive(rocksdb::DB* db, std::string_view key, const Database::Impl& I,
                                            bool log_expiry) {
  rocksdb::PinnableSlice raw;
  auto s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &raw);
  // A missing key is an empty optional, not an error; errors are kept for engine and decoding
  // failures.
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return std::unexpected(EngineError(s));
  auto v = DecodeStoredValueForRead(raw.ToStringView());
  if (!v) return std::unexpected(v.error());
  // A tombstone still exists as a record in the engine, so it has to be hidden here to look like a
  // missing key.
  if (v->IsTombstone() || !v->HasValue()) return std::optional<std::string>();
  // A zero expires_at means the value never expires, so it is ruled out before the clock is
  // compared.
  if (!v->expires_at.IsZero() && v->IsExpired(I.Now())) {
    if (log_expiry) LogDebug("Value at key '{}' has expired", key);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*v->value));
}

// Unlike ReadLive, this hands back the record as stored, tombstones and expired values included,
// and reports a missing key as a kNotFound error. GetTTL depends on that kind to tell a missing
// key from a real failure.
Result<StoredValue> ReadEnvelope(rocksdb::DB* db, const std::string& key) {
  rocksdb::PinnableSlice raw;
  auto s = db->Get(rocksdb::ReadOptions(), db->DefaultColumnFamily(), key, &raw);
  if (s.IsNotFound()) return std::unexpected(Error(fmt::format("not found: {}", key), ErrorKind::kNotFound));
  if (!s.ok()) return std::unexpected(EngineError(s));
  return DecodeStoredValue(raw.ToStringView());
}

enum class Walk { kNext, kStop };

// Walks the keys the pattern can match, from its literal prefix on. An
// iterator failure part-way is returned: a short walk never passes as complete.
Status ScanPattern(rocksdb::DB* db, const GlobPattern& g,
                   const std::function<Result<Walk>(const std::string& key, std::string_view raw)>& visit) {
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  if (!it->status().ok()) return std::unexpected(EngineError(it->status()));
  const std::string& prefix = g.GetPrefix();
  std::string key;
  // Keys come in sorted order, so those sharing the prefix lie together: the walk starts at the
  // first one and ends at the first key without the prefix. With the prefix "/users/" it never
  // reaches "/zones/a". An empty prefix walks the whole database.
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    IteratorEntry e(*it);
    if (!prefix.empty() && !e.key().starts_with(prefix)) break;
    // One buffer is reused for each key, so a visitor that keeps the key must copy it, as Keys
    // does with push_back.
    key.assign(e.key());
    if (!g.Match(key)) continue;
    auto r = visit(key, e.value());
    if (!r) return std::unexpected(r.error());
    // Stopping early at the visitor's request counts as success; only an error from the visitor or
    // the iterator makes the scan fail.
    if (*r == Walk::kStop) return Ok();
  }
  if (!it->status().ok()) return std::unexpected(EngineError(it->status()));
  return Ok();
}

// The pattern goes through the same normalisation as the keys on the write path, so both have the
// same form when they are matched.
Result<GlobPattern> ScanGlob(std::string_view pattern) {
  auto g = CompileGlob(NormalizeKey(pattern));
  if (!g) return WrapFail("invalid glob pattern: ", g.error());
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine logger, errors, periodic loops

void EngineLogger::Logv(const char* format, va_list ap) { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }

void EngineLogger::Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  if (level < GetInfoLogLevel()) return;
  char buf[1024];
  va_list copy;
  // The first vsnprintf uses up the argument list it is given. It gets a copy, so that ap is still
  // fresh for the second call when the message does not fit the buffer.
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string msg;
  if (static_cast<size_t>(n) < sizeof buf) {
    msg.assign(buf, n);
  } else {
    // n is the full length without the terminating zero. A message of 1500 characters needs a
    // buffer of 1501 for the second pass and is then cut back to 1500 to drop the zero.
    msg.resize(n + 1);
    std::vsnprintf(msg.data(), msg.size(), format, ap);
    msg.resize(n);
  }
  // One log line per text line, each with the prefix.
  std::string_view rest = msg;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Lines that are empty after trimming are dropped: "a \r\n\nb" gives the two log lines "a" and
    // "b".
    if (line.empty()) continue;
    // The engine's info and header lines are demoted to debug, warnings keep their level, and
    // error and fatal lines both go out as errors.
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL:
      case rocksdb::InfoLogLevel::INFO_LEVEL:
      case rocksdb::InfoLogLevel::HEADER_LEVEL:
        log_.Debugf(line);
        break;
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        log_.Warnf(line);
        break;
      default:
        log_.Errorf(line);
    }
  }
}

// Not-found keeps its own kind so that callers can test for it; other engine failures share
// kStorageEngine and differ only in their text.
Error EngineError(const rocksdb::Status& s) {
  return Error(s.ToString(), s.IsNotFound() ? ErrorKind::kNotFound : ErrorKind::kStorageEngine);
}

// ---------------------------------------------------------------------------
// Gate passes

Database::Impl::Pass::Pass(Impl* owner, std::shared_lock<std::shared_mutex> lock, rocksdb::DB* db, bool nested)
    : owner_(owner), lock_(std::move(lock)), db_(db), nested_(nested) {
  // The depth counts nested passes too, but only the outermost one sets the owner, and the owner
  // is cleared when the depth falls back to zero.
  if (!nested_) t_pass_owner = owner_;
  ++t_pass_depth;
}

// Moving does not change the depth, because there is still one pass. The source is marked inactive
// so that its destructor does not count down a second time; Enter needs this, as it moves the pass
// into its Result.
Database::Impl::Pass::Pass(Pass&& o) noexcept
    : owner_(o.owner_), lock_(std::move(o.lock_)), db_(o.db_), active_(o.active_), nested_(o.nested_) {
  o.active_ = false;
}

Database::Impl::Pass::~Pass() {
  if (!active_) return;
  // The bookkeeping is undone first; the shared lock is a member and is released after this body
  // has run.
  if (--t_pass_depth == 0) t_pass_owner = nullptr;
}

// Returns a pass to the open engine, blocking while the gate is shut. It fails when the database
// is closed or marked unavailable. The pass must be dropped on the thread that took it, since the
// depth is counted per thread.
Result<Database::Impl::Pass> Database::Impl::Enter() {
  if (t_pass_owner == this && t_pass_depth > 0) {
    // Already inside this database's pass on this thread: the engine cannot go
    // away under us, and passing the gate again could wait on our own yield.
    if (closed) return Fail("database is closed");
    // The nested pass carries an empty lock, because the outer pass already holds the shared side
    // and a std::shared_mutex must not be locked again by the same thread.
    return Pass(this, std::shared_lock<std::shared_mutex>(), engine.get(), true);
  }
  while (true) {
    // The wait happens before the access lock is taken, so a waiting caller does not block whoever
    // needs the exclusive side.
    if (gate_shut.load(std::memory_order_acquire)) gate.load()->Wait();
    std::shared_lock l(access);
    if (closed) return Fail("database is closed");
    // The engine can be gone although the gate looked open a moment ago, so the pointer is tested
    // under the lock. A null engine that is not marked unavailable sends the caller round the loop
    // again.
    if (engine) return Pass(this, std::move(l), engine.get(), false);
    if (unavailable) return Fail("database unavailable");
    // A yield shut the gate after we passed it: wait at the new one.
  }
}

// ---------------------------------------------------------------------------
// Opening and closing

Result<std::unique_ptr<rocksdb::DB>> Database::Impl::OpenEngine() {
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(engine_options, opts.path, &raw);
  if (!s.ok()) return std::unexpected(EngineError(s));
  return std::unique_ptr<rocksdb::DB>(raw);
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path, bool sync_writes,
                                               const std::string& server_id) {
  DatabaseOptions o;
  o.path = path;
  o.sync_writes = sync_writes;
  o.server_id = server_id;
  return OpenDatabase(std::move(o));
}

// Each step depends on the one before: the directory, the turn in the lock queue, the engine, the
// subscriptions and gate, and last the threads that use them all.
Result<std::unique_ptr<Database>> OpenDatabase(DatabaseOptions options) {
  if (options.path.empty()) return Fail("failed to open DB: empty database path");
  auto impl = std::make_unique<Database::Impl>();
  impl->opts = std::move(options);
  auto& I = *impl;
  std::error_code ec;
  if (!fs::exists(I.opts.path, ec)) {
    // The records include token hashes and keys: nobody else reads the directory.
    fs::create_directories(I.opts.path, ec);
    if (!ec) fs::permissions(I.opts.path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Failf("failed to open DB: create {}: {}", I.opts.path, ec.message());
  }
  // From here on a failed open must call Release before it returns, or the place in the queue
  // stays taken for whoever comes next.
  I.queue = std::make_unique<DbLockQueue>(I.opts.path);
  if (auto s = I.queue->WaitForTurnEvery(I.opts.open_poll_interval); !s) {
    I.queue->Release();
    return WrapFail("failed to acquire database lock: ", s.error());
  }
  LogDebug("Database lock acquired");

  I.logger = std::make_shared<EngineLogger>();
  I.engine_options.create_if_missing = true;
  // The logger has to be in the options before OpenEngine runs, so that messages from the opening
  // itself are logged too.
  I.engine_options.info_log = I.logger;
  I.write_options.sync = true;
  auto engine = I.OpenEngine();
  if (!engine) {
    I.queue->Release();
    return WrapFail("failed to open DB: ", engine.error());
  }
  I.engine = std::move(*engine);
  LogDebug("DB opened at: {} (syncWrites: {})", I.opts.path, I.opts.sync_writes);

  I.subs = std::make_unique<SubscriptionManager>(I.opts.server_id);
  // The first gate is already notified, so a Wait on it returns at once; callers may enter as soon
  // as the database exists.
  auto open_gate = std::make_shared<Notification>();
  open_gate->Notify();
  I.gate.store(open_gate);

  // The next line moves the impl pointer away. The Impl object itself stays where it is, so this
  // reference remains valid in the lines and the monitor thread below.
  auto& J = *impl;
  auto db = std::make_unique<Database>(std::move(impl));
  Database* self = db.get();
  std::string root = self->BackupRoot();
  fs::create_directories(root, ec);
  if (!ec) fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Without its backup directory the database is still usable, so this failure is only logged and
  // does not undo the open.
  if (ec) LogWarn("Failed to create backup directory: {}", ec.message());

  // The loops hold a plain pointer to the Database, which is why its destructor joins them before
  // anything is freed. An error that comes after closing is not logged, since a run cut short by
  // Close is expected to fail.
  J.backup_loop = std::make_unique<PeriodicTask>(
      J.opts.backup_interval,
      [self] {
        if (auto s = self->BackupDatabase(); !s && !self->IsClosed())
          LogError("Failed to backup database: {}", s.error());
      },
      "Backup routine stopped");
  J.cleanup_loop = std::make_unique<PeriodicTask>(
      J.opts.cleanup_interval,
      [self] {
        if (auto s = self->CleanupOldTombstones(); !s && !self->IsClosed()) {
          LogError("Failed to cleanup old tombstones: {}", s.error());
        }
      },
      "Cleanup routine stopped");
  // The threads start last, once the engine, gate and subscriptions they may touch are all in
  // place.
  J.backup_loop->Start();
  J.cleanup_loop->Start();
  J.monitor = std::thread([&J] { J.MonitorLoop(); });
  return db;
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() {
  [[maybe_unused]] auto s = Close();
  // Joins again because Close returns early when the database is already closed, and a Close made
  // on the monitor thread could not join that thread itself.
  impl_->JoinBackground();
  impl_->subs.reset();  // lets running callbacks finish while the rest still exists
}

bool Database::IsClosed() const { return impl_->closed; }
const std::string& Database::path() const { return impl_->opts.path; }
const std::string& Database::server_id() const { return impl_->opts.server_id; }

// Backups go next to the database directory, not inside it: "/data/db" and "/data/db/" both give
// "/data/backup". The trailing slash has to go first, or the parent would be the database
// directory itself.
std::string Database::BackupRoot() const {
  fs::path p(impl_->opts.path);
  while (!p.empty() && !p.has_filename()) p = p.parent_path();  // "db/" -> "db"
  return (p.parent_path() / "backup").string();
}

void Database::Impl::JoinBackground() {
  if (backup_loop) backup_loop->Join();
  if (cleanup_loop) cleanup_loop->Join();
  // A thread cannot join itself, so a call from the monitor thread leaves it for a later call.
  if (monitor.joinable() && monitor.get_id() != std::this_thread::get_id()) monitor.join();
}

// A second call finds closed set and returns Ok without touching anything. It must not be called
// from inside a pass, for instance from an Iterate callback, because it would wait for that same
// pass to end.
Status Database::Close() {
  auto& I = *impl_;
  // Writers waiting for a callback slot must not hold anything we wait for.
  if (I.subs) I.subs->SetBackpressure(false);
  rocksdb::Status close_status;
  {
    // The exclusive lock is granted only when every outstanding pass is gone, and later calls to
    // Enter then see closed and fail.
    std::unique_lock a(I.access);
    std::unique_lock s(I.state_mu);
    if (I.closed) return Ok();
    I.closed = true;
    LogDebug("Closing RocksDB...");
    {
      std::lock_guard m(I.monitor_mu);
      I.monitor_stop = true;
    }
    I.monitor_cv.notify_all();
    I.subs->Clear();
    LogDebug("All subscriptions cleared");
    // The loops are only told to stop here. They are joined after both locks are released, since a
    // run in progress may itself be waiting for one of them.
    I.cleanup_loop->Stop();
    I.backup_loop->Stop();
    s.unlock();
    if (I.engine) {
      close_status = I.engine->Close();
      I.engine.reset();
    }
  }
  // The turn is given up only after the engine has closed, so the next in line does not find the
  // directory still in use.
  I.queue->Release();
  I.JoinBackground();
  if (!close_status.ok()) return std::unexpected(EngineError(close_status));
  return Ok();
}

// ---------------------------------------------------------------------------
// Writes

namespace {

// Puts a local write under the access lock. Returns the live value it replaced
// when someone listens on the key (it only feeds notifications), "" otherwise.
Result<std::string> PutLocal(Database::Impl& I, const std::string& k, const std::string& encoded) {
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  std::string old;
  // The extra read is spent only when a subscriber would see the result. If that read fails the
  // old value stays empty and the write goes ahead.
  if (I.subs->HasMatch(k, false)) {
    if (auto cur = ReadLive(pass->db(), k, I, false); cur && *cur) old = std::move(**cur);
  }
  auto s = pass->db()->Put(I.write_options, k, encoded);
  if (!s.ok()) return std::unexpected(EngineError(s));
  return old;
}

}  // namespace

Status Database::Set(std::string_view key, std::string_view value) { return SetWithTTL(key, value, 0); }

Status Database::SetWithTTL(std::string_view key, std::string_view value, int64_t ttl_seconds) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  StoredValue env;
  env.value = std::string(value);
  env.created_at = I.Now();
  env.updated_at = I.Now();
  env.server_id = I.opts.server_id;
  // A ttl of zero or less stores no expiry, which is how Set asks for a permanent value. Larger
  // ones are capped to the room left before kMaxUnix, so a ttl of INT64_MAX ends exactly at
  // 253402300799 and does not overflow the addition.
  if (ttl_seconds > 0) {
    int64_t room = kMaxUnix - env.created_at.Unix();
    env.expires_at = Time::FromUnix(env.created_at.Unix() + std::min(ttl_seconds, std::max<int64_t>(room, 0)),
                                    env.created_at.Nanosecond());
  }
  auto encoded = Marshal(env, "value");
  if (!encoded) return std::unexpected(encoded.error());
  auto old = PutLocal(I, k, *encoded);
  if (!old) return std::unexpected(old.error());
  // Outside the access lock: a full callback pool or a slow cluster flush
  // never holds up a yield or Close.
  I.subs->Notify(EventType::kSet, k, value, false, *old);
  // Only Set and Delete hand their change to the sink. BatchSet, SetWithMetadata and
  // DeleteWithMetadata, which take their times and server id from the caller, do not, so nothing
  // applied through them is passed on again.
  if (auto sink = I.sink.load()) {
    sink->OnLocalChange(LocalChange{k, std::string(value), EventType::kSet, env.created_at, env.updated_at,
                                    env.expires_at, I.opts.server_id});
  }
  return Ok();
}

// Deleting writes a tombstone over the old record and does not remove the key from the engine.
// Reads hide it, while GetMetadata and IterateRecords still show when and by which server it was
// deleted.
Status Database::Delete(std::string_view key) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  StoredValue env;
  env.value = std::string();
  env.updated_at = I.Now();
  env.deleted_at = env.updated_at;
  env.server_id = I.opts.server_id;
  auto encoded = Marshal(env, "tombstone");
  if (!encoded) return std::unexpected(encoded.error());
  auto old = PutLocal(I, k, *encoded);
  if (!old) return std::unexpected(old.error());
  I.subs->Notify(EventType::kDelete, k, "", false, *old);
  if (auto sink = I.sink.load()) {
    sink->OnLocalChange(
        LocalChange{k, std::string(), EventType::kDelete, Time{}, env.updated_at, Time{}, I.opts.server_id});
  }
  return Ok();
}

// Stores the operations in one atomic engine write and returns how many went in. Unknown or
// unencodable ones are logged and left out: five operations with one unknown give 4. If the commit
// fails, none is stored and nobody is notified.
Result<int> Database::BatchSet(std::span<const BatchOperation> ops) {
  auto& I = *impl_;
  if (I.closed) return Fail("database is closed");
  if (ops.empty()) return 0;
  rocksdb::WriteBatch batch;
  std::vector<const BatchOperation*> added;
  added.reserve(ops.size());
  Time now = I.Now();
  for (const auto& op : ops) {
    StoredValue env;
    env.server_id = op.server_id;
    std::string_view what;
    if (op.operation == "set") {
      env.value = op.value;
      // created_at is the moment of this call, while updated_at and the expiry come from the
      // operation.
      env.created_at = now;
      env.updated_at = op.time;
      env.expires_at = op.expires_at;
      what = "value";
    } else if (op.operation == "delete") {
      env.value = std::string();
      env.updated_at = op.time;
      env.deleted_at = op.time;
      what = "tombstone";
    } else {
      LogWarn("Unknown batch operation: {}", op.operation);
      continue;
    }
    auto encoded = Marshal(env, what);
    if (!encoded) {
      if (what == "value") {
        LogWarn("Failed to marshal value for batch set key {}: {}", op.key, encoded.error());
      } else {
        LogWarn("Failed to marshal tombstone for batch delete key {}: {}", op.key, encoded.error());
      }
      continue;
    }
    auto s = batch.Put(op.key, *encoded);
    if (!s.ok()) {
      LogWarn("Failed to add key {} to batch: {}", op.key, s.ToString());
      continue;
    }
    added.push_back(&op);
  }
  if (added.empty()) return 0;
  {
    auto pass = I.Enter();
    if (!pass) return std::unexpected(pass.error());
    auto s = pass->db()->Write(I.write_options, &batch);
    if (!s.ok()) return WrapFail("failed to commit batch: ", EngineError(s));
  }
  // Runs after the commit and outside the pass, in the order of the operations. The old value is
  // passed as empty because the batch never reads what it replaces.
  for (const auto* op : added) {
    if (op->operation == "set") {
      I.subs->Notify(EventType::kSet, op->key, op->value, true, "");
    } else {
      I.subs->Notify(EventType::kDelete, op->key, "", true, "");
    }
  }
  return static_cast<int>(added.size());
}

Status Database::SetWithMetadata(std::string_view key, std::string_view value, Time updated_at,
                                 std::string_view server_id) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  {
    auto pass = I.Enter();
    if (!pass) return std::unexpected(pass.error());
    StoredValue env;
    env.value = std::string(value);
    auto stored = ReadEnvelope(pass->db(), k);
    // The creation time survives an overwrite. When the record is missing, unreadable or has no
    // creation time, as with a tombstone written by Delete, the current time is used.
    env.created_at = stored && !stored->created_at.IsZero() ? stored->created_at : I.Now();
    env.updated_at = updated_at;
    env.server_id = std::string(server_id);
    auto encoded = Marshal(env, "value");
    if (!encoded) return std::unexpected(encoded.error());
    auto s = pass->db()->Put(I.write_options, k, *encoded);
    if (!s.ok()) return std::unexpected(EngineError(s));
  }
  I.subs->Notify(EventType::kSet, k, value, true, "");
  return Ok();
}

Status Database::DeleteWithMetadata(std::string_view key, Time deleted_at, std::string_view server_id) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  StoredValue env;
  env.value = std::string();
  env.updated_at = deleted_at;
  env.deleted_at = deleted_at;
  env.server_id = std::string(server_id);
  auto encoded = Marshal(env, "tombstone");
  if (!encoded) return std::unexpected(encoded.error());
  {
    auto pass = I.Enter();
    if (!pass) return std::unexpected(pass.error());
    auto s = pass->db()->Put(I.write_options, k, *encoded);
    if (!s.ok()) return std::unexpected(EngineError(s));
  }
  I.subs->Notify(EventType::kDelete, k, "", true, "");
  return Ok();
}

// ---------------------------------------------------------------------------
// Reads

Result<std::optional<std::string>> Database::Get(std::string_view key) {
  auto& I = *impl_;
  // Declared outside the branch because key may become a view into it and is still used further
  // down. A key that starts with '/' is looked up as given, which saves the copy.
  std::string normalised;
  if (key.empty() || key.front() != '/') {
    normalised = NormalizeKey(key);
    key = normalised;
  }
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  return ReadLive(pass->db(), key, I, true);
}

Result<bool> Database::Exists(std::string_view key) {
  auto v = Get(key);
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

Result<StoredValue> Database::GetMetadata(std::string_view key) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  return ReadEnvelope(pass->db(), k);
}

// Gives the seconds left, rounded down: 90.7 seconds return 90. A missing or expired key gives -1,
// and a record without expiry gives 0.
Result<int64_t> Database::GetTTL(std::string_view key) {
  auto& I = *impl_;
  std::string k = NormalizeKey(key);
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  auto env = ReadEnvelope(pass->db(), k);
  if (!env) {
    if (env.error().Is(ErrorKind::kNotFound)) return -1;
    return std::unexpected(env.error());
  }
  if (env->expires_at.IsZero()) return 0;
  Time now = I.Now();
  if (now > env->expires_at) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(env->expires_at.Sub(now)).count();
}

// ---------------------------------------------------------------------------
// Scans

Result<std::vector<std::string>> Database::Keys(std::string_view pattern, int limit, int offset) {
  auto& I = *impl_;
  auto g = ScanGlob(pattern);
  if (!g) return std::unexpected(g.error());
  std::vector<std::string> keys;
  {
    auto pass = I.Enter();
    if (!pass) return std::unexpected(pass.error());
    // The clock is read once, so one moment decides for the whole scan which values have expired.
    Time now = I.Now();
    int skipped = 0;
    auto s = ScanPattern(pass->db(), *g, [&](const std::string& key, std::string_view raw) -> Result<Walk> {
      auto v = DecodeStoredValueForRead(raw);
      if (!v || !v->IsLive(now)) return Walk::kNext;
      // The offset counts only live matches. With six live keys a to f, offset 2 and limit 3, a
      // and b are skipped, c, d and e are returned, and the scan stops there. A limit of zero or
      // less means no limit.
      if (skipped < offset) {
        ++skipped;
        return Walk::kNext;
      }
      keys.push_back(key);
      if (limit > 0 && static_cast<int>(keys.size()) >= limit) return Walk::kStop;
      return Walk::kNext;
    });
    if (!s) return std::unexpected(s.error());
  }
  LogDebug("Keys: keys=[{}]", fmt::join(keys, " "));
  return keys;
}

Result<int64_t> Database::Count(std::string_view pattern) {
  auto& I = *impl_;
  auto g = ScanGlob(pattern);
  if (!g) return std::unexpected(g.error());
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  Time now = I.Now();
  int64_t count = 0;
  auto s = ScanPattern(pass->db(), *g, [&](const std::string& key, std::string_view raw) -> Result<Walk> {
    auto v = DecodeStoredValueForRead(raw);
    // An undecodable record is logged and not counted, so one damaged value does not fail the
    // whole count.
    if (!v) {
      LogWarn("Failed to unmarshal value for key {}: {}", key, v.error());
      return Walk::kNext;
    }
    if (v->IsLive(now)) ++count;
    return Walk::kNext;
  });
  if (!s) return std::unexpected(s.error());
  return count;
}

Status Database::Iterate(std::string_view pattern, const IterateFn& fn) {
  auto& I = *impl_;
  auto g = ScanGlob(pattern);
  if (!g) return std::unexpected(g.error());
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  return ScanPattern(pass->db(), *g, [&](const std::string& key, std::string_view raw) -> Result<Walk> {
    auto v = DecodeStoredValueForRead(raw);
    if (!v) {
      LogWarn("Failed to unmarshal value for key {}: {}", key, v.error());
      return Walk::kNext;
    }
    if (v->IsTombstone() || !v->HasValue()) return Walk::kNext;
    // An error from the callback ends the scan and becomes its result. The callback runs inside
    // the pass, so it may read or write this database through a nested one, but a slow callback
    // delays Close.
    if (auto s = fn(key, *v->value); !s) return std::unexpected(s.error());
    return Walk::kNext;
  });
}

Status Database::IteratePrefix(std::string_view prefix, const IterateFn& fn) {
  std::string p = NormalizeKey(prefix);
  if (p.back() != '/') p += '/';
  p += '*';
  return Iterate(p, fn);
}

Status Database::IterateRecords(std::string_view pattern, const RecordFn& fn) {
  auto& I = *impl_;
  auto g = ScanGlob(pattern);
  if (!g) return std::unexpected(g.error());
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  // Passes on the whole envelope, with tombstones and expired records, for callers that need the
  // metadata and not just the live values.
  return ScanPattern(pass->db(), *g, [&](const std::string& key, std::string_view raw) -> Result<Walk> {
    auto v = DecodeStoredValue(raw);
    if (!v) {
      LogWarn("Failed to unmarshal value for key {}: {}", key, v.error());
      return Walk::kNext;
    }
    if (auto s = fn(key, *v); !s) return std::unexpected(s.error());
    return Walk::kNext;
  });
}

Result<DbStats> Database::GetStats() {
  auto& I = *impl_;
  auto pass = I.Enter();
  if (!pass) return std::unexpected(pass.error());
  DbStats st;
  st.levels = I.engine_options.num_levels;
  uint64_t size = 0;
  // The engine returns false for a property it cannot supply; size is then not used and the field
  // keeps its default.
  if (pass->db()->GetIntProperty(rocksdb::DB::Properties::kTotalSstFilesSize, &size)) {
    st.total_size = static_cast<int64_t>(size);
  }
  if (pass->db()->GetIntProperty(rocksdb::DB::Properties::kTotalBlobFileSize, &size))
    st.blob_size = static_cast<int64_t>(size);
  if (pass->db()->GetIntProperty(rocksdb::DB::Properties::kCurSizeAllMemTables, &size))
    st.memtable_size = static_cast<int64_t>(size);
  if (pass->db()->GetIntProperty(rocksdb::DB::Properties::kEstimateNumKeys, &size))
    st.estimated_keys = static_cast<int64_t>(size);
  return st;
}

// ---------------------------------------------------------------------------
// Cluster, callbacks, subscriptions

void Database::SetCluster(std::shared_ptr<ChangeSink> sink) { impl_->sink.store(std::move(sink)); }

void Database::SetYieldCallbacks(std::function<void()> on_yield, std::function<void()> on_reacquire) {
  // Both callbacks are replaced under one lock, so a reader holding it never sees a new one paired
  // with an old one.
  std::lock_guard l(impl_->callbacks_mu);
  impl_->on_yield = std::move(on_yield);
  impl_->on_reacquire = std::move(on_reacquire);
}

Result<std::string> Database::Subscribe(std::string_view pattern, bool include_replicated, SubscriptionCallback cb) {
  return SubscribeWithPriority(pattern, include_replicated, kPriorityDefault, std::move(cb));
}
Result<std::string> Database::SubscribeMetrics(std::string_view pattern, bool include_replicated,
                                               SubscriptionCallback cb) {
  return SubscribeWithPriority(pattern, include_replicated, kPriorityMetrics, std::move(cb));
}
Result<std::string> Database::SubscribeWithPriority(std::string_view pattern, bool include_replicated,
                                                    SubscriptionPriority priority, SubscriptionCallback cb) {
  if (impl_->closed) return Fail("database is closed");
  return impl_->subs->Subscribe(pattern, include_replicated, priority, std::move(cb));
}
Status Database::Unsubscribe(std::string_view id) { return impl_->subs->Unsubscribe(id); }
int Database::UnsubscribeAll(std::string_view pattern) { return impl_->subs->UnsubscribeAll(pattern); }
std::vector<Subscription> Database::GetSubscriptions() const { return impl_->subs->List(); }
void Database::WaitForCallbacks() { impl_->subs->WaitIdle(); }

}  // namespace tolvu::store
