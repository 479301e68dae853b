/*
 * Follows the access log and turns suspicious lines into blocklist entries. A background thread
 * wakes at each interval, reads what was appended since the last pass, across a rotation too, and
 * hands the lines one by one to AnalyzeLine. That parses a line, matches it against the engine's
 * current ruleset and adds points to its source; a source that reaches the threshold is blocked
 * for longer at each offense, and several such sources in one subnet get the whole prefix blocked.
 * Scores, offenders and statistics are guarded by mu_, while the file position belongs to the
 * reading pass and is touched without it.
 */
#include "waf/analyzer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"
#include "waf/ruleset.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxLine = 1048576;
// Within one window a single high match (100), four medium ones (4 x 30 = 120) or ten low ones (10
// x 10) reach this.
constexpr int kThreshold = 100;
constexpr int kNotFoundBurst = 8;
constexpr int kSubnetOffenders = 3;
constexpr auto kSubnetMemory = std::chrono::minutes(30);
constexpr auto kSubnetBlock = std::chrono::minutes(30);

// An unknown severity earns nothing, so such a match can never lead to a block by itself.
int Points(const std::string& severity) {
  if (severity == "low") return 10;
  if (severity == "medium") return 30;
  if (severity == "high") return 100;
  return 0;
}

int Rank(const std::string& severity) {
  if (severity == "high") return 3;
  if (severity == "medium") return 2;
  if (severity == "low") return 1;
  return 0;
}

std::string_view Unquoted(std::string_view f) {
  if (f.size() >= 2 && f.front() == '"' && f.back() == '"') return f.substr(1, f.size() - 2);
  return f;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string StripLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Calls `line` for each line of [start, end) of the file; a final piece
// without a newline is passed only when `take_partial` (the writer may still
// be completing it). Lines longer than kMaxLine are skipped and counted.
// Returns the position after the last consumed byte, or none on a read error;
// `consumed` follows every line passed on, so after an error it says how far
// the lines already handed out reach.
std::optional<int64_t> ReadLines(int fd, int64_t start, int64_t end, bool take_partial,
                                 const std::function<void(std::string_view)>& line, uint64_t& too_long,
                                 int64_t& consumed) {
  std::string buf;
  std::vector<char> chunk(kReadChunk);
  // Kept in step with buf: whatever is cut from its front is added here. With "ab\ncd" read from
  // 0, "ab\n" is passed on and consumed and pos become 3. Without take_partial the result is 3 and
  // "cd" is read again next pass; with it "cd" is passed on too and the result is 5.
  int64_t pos = start;  // file position of buf[0]
  consumed = start;
  int64_t read_to = start;  // next byte to read
  bool skipping = false;    // inside an over-long line
  while (read_to < end) {
    // Bounded by end, so bytes the writer appends during the pass are left for the next one.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), end - read_to));
    ssize_t n = ::pread(fd, chunk.data(), want, read_to);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // shrank under us; what was read stays valid
    read_to += n;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (;;) {
      size_t nl = buf.find('\n', from);
      if (nl == std::string::npos) break;
      // This newline ends the over-long line whose beginning was already dropped, so its tail is
      // not passed on as a line of its own.
      if (skipping) {
        skipping = false;
      } else if (nl - from + 1 > kMaxLine) {
        ++too_long;
      } else {
        line(std::string_view(buf).substr(from, nl - from + 1));
      }
      from = nl + 1;
      consumed = pos + static_cast<int64_t>(from);
    }
    buf.erase(0, from);
    pos += static_cast<int64_t>(from);
    if (buf.size() > kMaxLine) {
      // The buffer may be dropped several times within one long line; the flag makes it count once
      // per call.
      if (!skipping) ++too_long;
      skipping = true;
      pos += static_cast<int64_t>(buf.size());
      buf.clear();
    }
  }
  if (skipping) return pos;  // the rest of that line is skipped when it ends
  if (!buf.empty() && take_partial) {
    line(buf);
    pos += static_cast<int64_t>(buf.size());
  }
  consumed = pos;
  return pos;
}

}  // namespace

namespace {

// The fields of a line into `out`, at most out.size() of them; returns how
// many there are (counting on past the room).
size_t SplitFieldsInto(std::string_view line, std::span<std::string_view> out) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    size_t end;
    if (line[i] == '[' || line[i] == '"') {
      char close = line[i] == '[' ? ']' : '"';
      size_t c = line.find(close, i + 1);
      end = c == std::string_view::npos ? line.size() : c + 1;
    } else {
      size_t s = line.find(' ', i);
      end = s == std::string_view::npos ? line.size() : s;
    }
    if (n < out.size()) out[n] = line.substr(i, end - i);
    ++n;
    i = end;
  }
  return n;
}

std::string_view WithoutLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> SplitLogFields(std::string_view line) {
  // The first call has no room and only counts; the second fills a vector of exactly that size.
  // The results are views, so the line must outlive them.
  std::vector<std::string_view> out(SplitFieldsInto(line, {}));
  SplitFieldsInto(line, out);
  return out;
}

std::string UnescapeLogField(std::string_view f) {
  if (f.find('\\') == std::string_view::npos) return std::string(f);
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 1 < f.size()) {
      if (f[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
      // Two hex digits must follow, else the backslash is kept as an ordinary character. For \x41
      // the value is 4 * 16 + 1 = 65, "A", and i moves on by 3 here and 1 in the loop.
      if (f[i + 1] == 'x' && i + 3 < f.size() && Hex(f[i + 2]) >= 0 && Hex(f[i + 3]) >= 0) {
        out.push_back(static_cast<char>(Hex(f[i + 2]) * 16 + Hex(f[i + 3])));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

std::optional<AccessLogRecord> ParseAccessLogLine(std::string_view raw) {
  // Read per logged request: the fields are views of the line, never a list of their own.
  std::array<std::string_view, 11> fields;
  // More than eleven fields are accepted, as the count runs on past the array; fewer make the line
  // a bad one.
  if (SplitFieldsInto(WithoutLineEnd(raw), fields) < fields.size()) return std::nullopt;
  if (fields[1] == "-") return std::nullopt;
  auto ip = mesh::IpAddr::Parse(fields[1]);
  if (!ip) return std::nullopt;
  AccessLogRecord r;
  // An IPv4-mapped address becomes plain IPv4 here, which the comparison in Protected and the
  // source key rely on.
  r.client = Unmapped(*ip);
  std::string_view status = fields[6];
  // At most four digits, so the sum below cannot overflow.
  if (status.empty() || status.size() > 4) return std::nullopt;
  for (char c : status) {
    if (c < '0' || c > '9') return std::nullopt;
    r.status = r.status * 10 + (c - '0');
  }
  // The request line: method, target, protocol (the target may hold no spaces once escaped).
  std::string_view req = Unquoted(fields[5]);
  size_t s1 = req.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  size_t s2 = req.find(' ', s1 + 1);
  // Unescaping comes after the cuts, so an escaped space cannot shift them. In "GET /a HTTP/1.1"
  // the spaces are at 3 and 6, which gives the target "/a"; without a protocol the target is the
  // rest.
  r.method = UnescapeLogField(req.substr(0, s1));
  r.target = UnescapeLogField(req.substr(s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1));
  std::string_view ua = Unquoted(fields[9]);
  if (ua != "-") r.user_agent = UnescapeLogField(ua);
  return r;
}

// IPv6 addresses with the same ExactBlockKey share one key, and with it one score and one offense
// count, so changing address within that range does not start afresh.
std::string SourceKey(const mesh::IpAddr& a) {
  if (a.v4) return a.ToString();
  mesh::IpAddr n = a;
  n.bytes = ExactBlockKey(a);
  return n.ToString() + "/64";
}

std::string SubnetKey(const mesh::IpAddr& a) { return PrefixOf(a).ToString(); }

Duration BlockDurationForOffense(int offense) {
  using namespace std::chrono;
  // Clamped at both ends: 0 or less counts as a first offense, and from the fourth on it stays at
  // 24 hours.
  switch (std::clamp(offense, 1, 4)) {
    case 1:
      return minutes(5);
    case 2:
      return minutes(30);
    case 3:
      return hours(6);
    default:
      return hours(24);
  }
}

Analyzer::Analyzer(WafEngine& engine, AnalyzerOptions options)
    : engine_(engine), opt_(std::move(options)), offenses_(opt_.clock) {}

Analyzer::~Analyzer() { Stop(); }

void Analyzer::Start() {
  if (task_.joinable()) return;
  {
    std::lock_guard l(stop_mu_);
    stopping_ = false;
  }
  task_ = std::thread([this] {
    std::unique_lock l(stop_mu_);
    // The wait yields false on a timeout, which runs a pass, and true once stopping_ is set, which
    // ends the thread. The first pass comes one full interval after Start.
    while (!stop_cv_.wait_for(l, opt_.interval, [this] { return stopping_; })) {
      // Released during the pass so that Stop can set its flag at once; its join still waits for
      // the pass to end.
      l.unlock();
      AnalyzeNewLines();
      l.lock();
    }
  });
}

void Analyzer::Stop() {
  {
    std::lock_guard l(stop_mu_);
    // Set under the lock the waiting thread uses, so the wake-up cannot slip in between its test
    // of the flag and its sleep.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

AnalyzerStats Analyzer::Stats() const {
  std::lock_guard l(mu_);
  return stats_;
}

size_t Analyzer::SourceCount() const {
  std::lock_guard l(mu_);
  return sources_.size();
}

bool Analyzer::ReadNewLines(const std::function<void(std::string_view)>& line) {
  if (opt_.log_path.empty()) return true;
  // Lines are scored as they are read and the position follows each one, so a
  // backlog is never held in memory at once, and after a failed read the next
  // pass starts where this one stopped.
  uint64_t too_long = 0;
  // Reads errno, so it has to run straight after the failed call. Over-long lines are added to the
  // statistics on failure too, since the position has already moved past them.
  auto finish = [&](bool ok) {
    if (!ok) LogDebug("Analyzer: failed to read log lines: {}", ErrnoText(errno));
    if (too_long) {
      std::lock_guard l(mu_);
      stats_.bad_lines += too_long;
    }
    return ok;
  };
  struct stat st {};
  if (::stat(opt_.log_path.c_str(), &st) != 0) return errno == ENOENT ? finish(true) : finish(false);
  int64_t offset = offset_;
  if (inode_ != 0 && (st.st_ino != inode_ || st.st_dev != device_)) {
    // Rotated: the unread end of the previous file sits in its ".1" name.
    std::string old_path = opt_.log_path + ".1";
    struct stat old {};
    if (::stat(old_path.c_str(), &old) == 0 && old.st_ino == inode_ && old.st_dev == device_ && old.st_size > offset) {
      UniqueFd ofd(::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (ofd.get() >= 0) {
        int64_t consumed = offset;
        // The previous file gets no more lines under this name, so its last piece is taken even
        // without a newline. On failure inode_ is left as it was, and the next pass sees the
        // rotation again and resumes here.
        if (!ReadLines(ofd.get(), offset, old.st_size, true, line, too_long, consumed)) {
          offset_ = consumed;  // still in the previous file
          return finish(false);
        }
      }
    }
    offset = 0;
  }
  if (st.st_size < offset) offset = 0;  // truncated in place
  UniqueFd fd(::open(opt_.log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return finish(true);
    return finish(false);
  }
  // Size from the opened file: the path may have been replaced since the stat.
  struct stat now {};
  // Only the size at this moment is read up to; a final line without its newline stays for the
  // next pass.
  if (::fstat(fd.get(), &now) != 0) return finish(false);
  if (now.st_ino != st.st_ino) offset = 0;
  if (now.st_size < offset) offset = 0;
  int64_t consumed = offset;
  auto end = ReadLines(fd.get(), offset, now.st_size, false, line, too_long, consumed);
  offset_ = end ? *end : consumed;
  inode_ = now.st_ino;
  device_ = now.st_dev;
  return finish(end.has_value());
}

void Analyzer::AnalyzeNewLines() {
  // After a failed read nothing is pruned; that waits for the next pass that succeeds.
  if (!ReadNewLines([this](std::string_view l) { AnalyzeLine(l); })) return;
  Prune();
}

void Analyzer::AnalyzeLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) AnalyzeLine(l);
}

bool Analyzer::Protected(const mesh::IpAddr& a) const {
  if (IsExemptAddress(a) || engine_.IsAllowlisted(a)) return true;
  if (opt_.protected_addresses) {
    for (const auto& p : opt_.protected_addresses()) {
      if (Unmapped(p) == a) return true;
    }
  }
  return false;
}

bool Analyzer::NetworkProtected(const mesh::IpNet& n) const {
  if (IsExemptAddress(n.ip) || engine_.IsAllowlisted(n.ip)) return true;
  if (opt_.protected_addresses) {
    for (const auto& p : opt_.protected_addresses()) {
      if (n.Contains(Unmapped(p))) return true;
    }
  }
  // An allowlist prefix inside the network, or one holding it.
  for (const auto& allowed : engine_.AllowlistPrefixes()) {
    // Tested both ways round, because either prefix may be the wider one: blocking the network
    // would hit the allowed addresses in both cases.
    if (n.Contains(allowed.ip) || allowed.Contains(n.ip)) return true;
  }
  return false;
}

void Analyzer::AnalyzeLine(std::string_view line) {
  auto rec = ParseAccessLogLine(line);
  if (!rec) {
    std::string t = StripLineEnd(line);
    std::lock_guard l(mu_);
    // Blank lines are passed over without counting as bad.
    if (!t.empty()) ++stats_.bad_lines;
    return;
  }
  std::string_view target = rec->target;
  size_t qm = target.find('?');
  std::string_view raw_path = target.substr(0, qm);
  std::string_view raw_query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
  std::string path = UnescapeOrSelf(raw_path);
  std::string query = UnescapeOrSelf(raw_query);
  auto rs = engine_.ruleset();
  // Matching runs before mu_ is taken, so Stats and SourceCount do not wait for it.
  auto matches = rs->MatchAll(path, query, rec->user_agent);

  const int64_t now = opt_.clock();
  const std::string key = SourceKey(rec->client);
  std::lock_guard l(mu_);
  ++stats_.lines;
  auto [it, fresh] = sources_.try_emplace(key);
  SourceScore& s = it->second;
  // The window is fixed, not sliding: it starts with the source's first line and everything is
  // reset once it has passed. Time is when the line is analyzed, not the stamp in the log.
  if (fresh || now - s.window_start > opt_.window.count()) s = SourceScore{now, 0, {}, false};

  std::string rule;
  int taken = 0;
  for (const auto* m : matches) {
    s.score += Points(m->severity);
    int rank = Rank(m->severity);
    // Picks the rule named in the block: the strongest severity wins. Among equals the first
    // medium or low is kept, but the last high. For low, medium, medium it is the first medium.
    if (rank == 3 || (rank == 2 && taken < 2) || (rank == 1 && taken == 0)) {
      rule = m->rule_id;
      taken = std::max(taken, rank);
    }
  }
  if (rec->status == 404) {
    // Distinct paths count, not requests: eight different missing paths add 100, while one path
    // asked for a hundred times stays a single entry. The flag keeps the bonus from being added
    // again.
    if (!s.not_found_paths.contains(raw_path)) s.not_found_paths.emplace(raw_path);
    if (!s.brute_force && s.not_found_paths.size() >= kNotFoundBurst) {
      s.brute_force = true;
      s.score += 100;
      if (rule.empty()) rule = "brute-force";
    }
  }
  if (s.score < kThreshold) return;

  const int offense = offenses_.RecordOffense(key);
  // Runs under mu_, so a slow protected_addresses callback holds up Stats and SourceCount as well.
  if (Protected(rec->client)) {
    LogDebug("Analyzer: source {} crossed threshold but is allowlisted/private, not blocking", key);
    s.score = 0;
    return;
  }
  const Duration d = BlockDurationForOffense(offense);
  if (rule.empty()) rule = "score-threshold";
  engine_.blocklist().Block(rec->client, d, fmt::format("analyzer: score {} crossed threshold", s.score), rule,
                            offense);
  ++stats_.blocks;
  // Logs blocks 1, 21, 41 and so on, to keep a flood of blocks from flooding the log.
  if (++block_lines_ % 20 == 1)
    LogInfo("Analyzer: blocked {} (offense {}, duration {}, score {}, rule {})", key, offense, DurationString(d),
            s.score, rule);

  const mesh::IpNet subnet = PrefixOf(rec->client);
  auto& offenders = subnet_offenders_[subnet.ToString()];
  // Keyed by source, so one that is blocked repeatedly counts once and only refreshes its time.
  // From the third source on, each further block in the subnet issues the prefix block again.
  offenders[key] = now;
  if (offenders.size() >= kSubnetOffenders) {
    if (NetworkProtected(subnet)) {
      LogDebug("Analyzer: subnet {} holds protected addresses, not escalating", subnet.ToString());
    } else {
      engine_.blocklist().BlockPrefix(subnet, kSubnetBlock,
                                      fmt::format("analyzer: subnet escalation, {} offenders", offenders.size()));
      LogInfo("Analyzer: subnet escalation blocked prefix {} ({} offenders)", subnet.ToString(), offenders.size());
    }
  }
  // The source starts again from nothing, so the next offense needs a full 100 new points.
  s.score = 0;
  s.not_found_paths.clear();
  s.brute_force = false;
}

void Analyzer::Prune() {
  const int64_t now = opt_.clock();
  std::lock_guard l(mu_);
  std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.window_start > opt_.window.count(); });
  const int64_t memory = Duration(kSubnetMemory).count();
  for (auto it = subnet_offenders_.begin(); it != subnet_offenders_.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return now - kv.second > memory; });
    // Erasing returns the next element, so the loop must not advance by itself; subnets with no
    // recent offender left are dropped.
    it = it->second.empty() ? subnet_offenders_.erase(it) : std::next(it);
  }
}

}  // namespace tolvu::waf
