// HTTP/2 over TLS (ALPN) or plain TCP (prior knowledge): an nghttp2 server session fed from Asio reads and
// drained into Asio writes, all on the connection's I/O thread. Handlers run on
// the worker pool and reach the session only through posted operations.

#include <nghttp2/nghttp2.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <utility>

#include "foundation/byte_words.hpp"
#include "foundation/recycled.hpp"
#include "foundation/strings.hpp"
#include "http/async_handler.hpp"
#include "http/engine_internal.hpp"

namespace tolvu::http {
namespace {

using boost::system::error_code;

// The request's fields in order; split cookie fields are one header again,
// as HTTP/1.1 would carry them.
void SealRequestHeader(Header& h) {
  h.Seal();
  auto* cookies = h.Values("Cookie");
  if (!cookies || cookies->size() < 2) return;
  std::string joined = (*cookies)[0];
  for (size_t i = 1; i < cookies->size(); ++i) {
    joined += "; ";
    joined += (*cookies)[i];
  }
  h.Set("Cookie", std::move(joined));
}

constexpr size_t kWriteChunk = 64 * 1024;      // worker-side buffering before data goes to the session
constexpr size_t kLowWater = 64 * 1024;        // a blocked writer resumes below this many queued bytes
constexpr size_t kMaxPendingOut = 256 * 1024;  // serialized frames gathered before a socket write
constexpr size_t kReadBuffer = 16 * 1024;      // one TLS record; an idle connection holds none
// Empty DATA frames without END_STREAM in a row: each costs a callback and
// carries nothing, so a client sending many is flooding.
constexpr int kMaxEmptyFrames = 100;
// DATA frames cut tiny by a window the client opens a few bytes at a time
// (beyond those that reached a useful size): the response dribbled out
// byte by byte costs a frame, a write and a wake-up per byte.
constexpr int kMaxTinyFrames = 1000;
constexpr size_t kTinyFrame = 512;
// Stream resets the server sends (bad requests, refusals): a burst of this
// many, then this many a second. Past it the client is feeding us errors.
constexpr double kResetBurst = 1000;
constexpr double kResetsPerSecond = 33;

// The blocks StreamMemory keeps on one thread. Trivially destroyed, so frees
// during the thread's end find it still there; the reaper empties it and
// sends later frees straight to the allocator.
struct KeptBlock {
  KeptBlock* next;
};
struct KeptBlocks {
  std::array<KeptBlock*, 8> head;
  std::array<uint32_t, 8> count;
  bool armed, dead;
};
thread_local KeptBlocks t_kept_blocks{};
struct KeptBlocksReaper {
  bool on = false;
  ~KeptBlocksReaper() {
    for (auto* b : t_kept_blocks.head)
      while (b) {
        KeptBlock* next = b->next;
        std::free(b);  // the allocator takes a poisoned block back as it is
        b = next;
      }
    t_kept_blocks = {};
    t_kept_blocks.dead = true;
  }
};
thread_local KeptBlocksReaper t_kept_reaper;

// nghttp2's own blocks (a stream, its frames, its fields) come and go in
// bursts of hundreds per turn of a busy loop, more of one size than the C
// allocator's per-thread cache keeps, so most of them took its slow path.
// Each thread keeps the blocks freed in a few sizes, a bounded number each.
class StreamMemory {
 public:
  static nghttp2_mem* Get() {
    static nghttp2_mem mem{nullptr, Malloc, Free, Calloc, Realloc};
    return &mem;
  }

 private:
  static constexpr size_t kHeader = 16;   // the block's size; keeps malloc's alignment
  static constexpr size_t kMinShift = 5;  // sizes 32, 64, ... 4096
  static constexpr size_t kSizes = std::tuple_size_v<decltype(KeptBlocks::head)>;
  // Per size and thread: a loop with some hundreds of streams open lets
  // go of that many of a size in one turn, and takes them again in the next.
  static constexpr size_t kKeepBytes = 256 * 1024;
  static constexpr size_t kKeepCount = 1024;
  struct Head {
    uint64_t size;  // a kept size, or any size above them
    uint64_t unused;
  };
#if defined(__SANITIZE_ADDRESS__)
  static void Poison(char* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
  static void Unpoison(char* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
  static void Poison(char*, size_t) {}
  static void Unpoison(char*, size_t) {}
#endif
  static size_t SizeIndex(size_t n) { return n <= 32 ? 0 : std::bit_width(n - 1) - kMinShift; }
  static void* Malloc(size_t n, void*) {
    size_t i = SizeIndex(n);
    KeptBlocks& l = t_kept_blocks;
    char* raw;
    uint64_t size;
    if (i < kSizes && l.head[i]) {
      KeptBlock* b = l.head[i];
      l.head[i] = b->next;
      // The list runs through blocks freed long ago: the next take of this
      // size would wait on its block's first line, so that line is fetched now.
      __builtin_prefetch(l.head[i], 1);
      --l.count[i];
      raw = reinterpret_cast<char*>(b);
      size = uint64_t{1} << (i + kMinShift);
      Unpoison(raw + kHeader, size);
    } else {
      size = i < kSizes ? uint64_t{1} << (i + kMinShift) : n;
      raw = static_cast<char*>(std::malloc(kHeader + size));
      if (!raw) return nullptr;
    }
    reinterpret_cast<Head*>(raw)->size = size;
    return raw + kHeader;
  }
  static void Free(void* p, void*) {
    if (!p) return;
    char* raw = static_cast<char*>(p) - kHeader;
    uint64_t size = reinterpret_cast<Head*>(raw)->size;
    size_t i = SizeIndex(size);
    KeptBlocks& l = t_kept_blocks;
    if (i >= kSizes || size != uint64_t{1} << (i + kMinShift) || l.dead || l.count[i] >= kKeepCount ||
        (l.count[i] + 1) * size > kKeepBytes) {
      std::free(raw);
      return;
    }
    if (!l.armed) {
      t_kept_reaper.on = true;  // its destructor now runs at the thread's end
      l.armed = true;
    }
    Poison(raw + kHeader, size);  // a kept block read or written is a use after free
    auto* b = reinterpret_cast<KeptBlock*>(raw);
    b->next = l.head[i];
    l.head[i] = b;
    ++l.count[i];
  }
  static void* Calloc(size_t count, size_t n, void*) {
    if (n != 0 && count > SIZE_MAX / n) return nullptr;
    void* p = Malloc(count * n, nullptr);
    if (p) std::memset(p, 0, count * n);
    return p;
  }
  static void* Realloc(void* p, size_t n, void*) {
    if (!p) return Malloc(n, nullptr);
    uint64_t have = reinterpret_cast<Head*>(static_cast<char*>(p) - kHeader)->size;
    if (n <= have && SizeIndex(have) < kSizes) return p;
    void* q = Malloc(n, nullptr);
    if (!q) return nullptr;  // the old block stays the caller's
    std::memcpy(q, p, std::min<uint64_t>(have, n));
    Free(p, nullptr);
    return q;
  }
};

// allocate_shared's allocator for one object at a time from the kept blocks of its size.
template <class T>
struct KeptAllocator {
  using value_type = T;
  KeptAllocator() = default;
  template <class U>
  KeptAllocator(const KeptAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Slab::Take());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    Slab::Give(p);
  }
  template <class U>
  bool operator==(const KeptAllocator<U>&) const {
    return true;
  }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // As many as a loop serving some hundreds of streams at once lets go in one turn.
  using Slab = ThreadBlocks<ThreadBlockSize(sizeof(T)), 1024>;
};

// Answer bodies: the buffer a response is gathered in goes, once its stream
// has sent it, to the thread's next response. A 1 KiB body's buffer is just
// above the C allocator's per-thread cache sizes, so each one took its slow
// path, twice per request.
using KeptBodies = ThreadKeep<std::string, 512>;
constexpr size_t kKeptBodyMin = 256, kKeptBodyMax = 4096;
void GiveBody(std::string&& s) {
  if (s.capacity() < kKeptBodyMin || s.capacity() > kKeptBodyMax) return;
  auto* kept = KeptBodies::Mine();
  if (!kept || kept->size() == kept->capacity()) return;
  s.clear();
  kept->push_back(std::move(s));
}
// Room for `n` more bytes in an empty buffer, from a kept one when it has enough.
void RoomForBody(std::string& buf, size_t n) {
  if (!buf.empty() || buf.capacity() >= n || n > kKeptBodyMax) return;
  auto* kept = KeptBodies::Mine();
  if (!kept || kept->empty()) return;
  buf = std::move(kept->back());
  kept->pop_back();
}

// A Content-Length value as ParseContentLength reads it, without a copy for
// the usual one of plain digits (too few to overflow); any other goes to it.
int64_t LengthValue(std::string_view v) {
  if (v.empty()) return -1;
  if (v.size() <= 18) {
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return ParseContentLength(std::string(v));
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return ParseContentLength(std::string(v));
}
int64_t DeclaredLength(const Header& h) { return LengthValue(h.GetView("Content-Length")); }

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// `name` is exactly `lit`: a compare of a known length, which the compiler
// makes a load or two instead of a call.
template <size_t N>
bool Is(std::string_view name, const char (&lit)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), lit, N - 1) == 0;
}

// `name` is `lower` (lower-case letters and other bytes) in any case, as
// EqualsIgnoreCase tells, for the few names looked for in every answer: a
// word or two compared with the letters' case bit set, no call.
bool NamedLike(std::string_view name, std::string_view lower) {
  const size_t n = lower.size();
  if (name.size() != n) return false;
  if (n < 4 || n > 16) return EqualsIgnoreCase(name, lower);
  auto same = [](uint64_t x, uint64_t l) { return (x | (WordBytesIn(l, 'a', 'z') >> 2)) == l; };
  const char* a = name.data();
  const char* b = lower.data();
  if (n < 8) {
    auto half = [](const char* p) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      return uint64_t{w};
    };
    return same(half(a) | half(a + n - 4) << 32, half(b) | half(b + n - 4) << 32);
  }
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  return same(word(a), word(b)) && same(word(a + n - 8), word(b + n - 8));
}

// A request field's name as nghttp2 hands it over (lower case) in the map's
// spelling ("user-agent" -> "User-Agent"), eight bytes at a time, into `out`
// (room for `name`): the map then takes it as it is instead of making the
// spelling itself. False, with `out` unused, for a name of other bytes than
// lower-case letters, digits and dashes; the map spells those.
bool CanonicalFromLower(std::string_view name, char* out) {
  const size_t n = name.size();
  if (n < 8) {
    bool starts = true;
    for (size_t i = 0; i < n; ++i) {
      char c = name[i];
      bool letter = c >= 'a' && c <= 'z';
      if (!letter && c != '-' && (c < '0' || c > '9')) return false;
      out[i] = letter && starts ? static_cast<char>(c - 0x20) : c;
      starts = c == '-';
    }
    return n > 0;
  }
  uint64_t start = 0x80;  // the high bit of the byte where a word starts
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, name.data() + at, 8);
    uint64_t letters = WordBytesIn(w, 'a', 'z');
    uint64_t dashes = WordBytesIn(w, '-', '-');
    if ((letters | dashes | WordBytesIn(w, '0', '9')) != kByteHighs) return false;
    uint64_t starts = (dashes << 8) | start;
    start = (dashes >> 56) & 0x80;
    w ^= (letters & starts) >> 2;  // the case bit of each word's first letter
    std::memcpy(out + at, &w, 8);
    return true;
  };
  size_t at = 0;
  for (; at + 8 <= n; at += 8)
    if (!word(at)) return false;
  if (at < n) {
    // The last word overlaps the one before: its word starts come from the
    // byte before it, which the case change has left a dash or not.
    at = n - 8;
    start = name[at - 1] == '-' ? 0x80 : 0;
    if (!word(at)) return false;
  }
  return true;
}

// Whether `a` comes before `b` in a header map's order (of bytes), which
// the first bytes nearly always tell.
bool MapOrderBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

// A field HTTP/2 answers never carry, in any spelling: the length picks the
// one or two names it can be, so most fields take no comparison.
bool ConnectionSpecific(std::string_view name) {
  switch (name.size()) {
    case 7:
      return NamedLike(name, "upgrade");
    case 10:
      return NamedLike(name, "connection") || NamedLike(name, "keep-alive");
    case 16:
      return NamedLike(name, "proxy-connection");
    case 17:
      return EqualsIgnoreCase(name, "transfer-encoding");
    default:
      return false;
  }
}

// An answer's head: lower-case names and values back to back in one text,
// so a head costs two allocations whatever its number of fields.
struct H2Head {
  int status = 200;
  std::array<char, 8> status_text{};  // the digits nghttp2 is pointed at
  std::string text;
  struct Field {
    uint32_t name_at, name_len, value_at, value_len;
  };
  std::vector<Field> fields;

  // Emptied for another answer, keeping what it had allocated.
  void Reset() {
    status = 200;
    text.clear();
    fields.clear();
  }
  void Add(std::string_view lower_name, std::string_view value) {
    Field f{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(lower_name.size()), 0,
            static_cast<uint32_t>(value.size())};
    text.append(lower_name);
    f.value_at = static_cast<uint32_t>(text.size());
    text.append(value);
    fields.push_back(f);
  }
  // Fields written straight into room the caller made in `text` (at `p`,
  // from offset `at`): two copies per field, with no look at the string's
  // size. Returns the offset past the field.
  size_t Put(char* p, size_t at, std::string_view lower_name, std::string_view value) {
    Field f{static_cast<uint32_t>(at), static_cast<uint32_t>(lower_name.size()),
            static_cast<uint32_t>(at + lower_name.size()), static_cast<uint32_t>(value.size())};
    std::memcpy(p + at, lower_name.data(), lower_name.size());
    std::memcpy(p + f.value_at, value.data(), value.size());
    fields.push_back(f);
    return f.value_at + f.value_len;
  }
  // A field of the handler's map: its name in lower case, and a value with
  // no control byte but the tab (each becomes a space) and no blank at
  // either end, since HTTP/2 clients reset a stream whose field holds one.
  // Both are changed on their way from the map, eight bytes at a time: a
  // word read back from bytes just copied would wait on the copy's stores.
  size_t PutClean(char* p, size_t at, std::string_view name, std::string_view value) {
    auto* out = reinterpret_cast<unsigned char*>(p + at);
    LowerCopy(out, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    // Every control byte becomes a space, so any of them at an end is a blank there.
    auto blank = [](unsigned char c) { return c <= 0x20 || c == 0x7f; };
    const auto* from = reinterpret_cast<const unsigned char*>(value.data());
    size_t first = 0, last = value.size();
    while (last > first && blank(from[last - 1])) --last;
    while (first < last && blank(from[first])) ++first;
    size_t n = last - first;
    CleanCopy(out + name.size(), from + first, n);
    size_t value_at = at + name.size();
    fields.push_back(Field{static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(value_at), static_cast<uint32_t>(n)});
    return value_at + n;
  }

 private:
  static uint64_t Word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The letters A-Z of a word in lower case; every other byte stays.
  static uint64_t LowerWord(uint64_t w) {
    uint64_t low = w & ~kByteHighs;
    uint64_t from_a = low + (0x80 - 'A') * kByteOnes;  // high bit: at least 'A'
    uint64_t past_z = low + (0x7f - 'Z') * kByteOnes;  // high bit: beyond 'Z'
    return w | ((from_a & ~past_z & ~w & kByteHighs) >> 2);
  }
  static void Store(unsigned char* p, uint64_t w) { std::memcpy(p, &w, 8); }
  // Four to seven bytes (short names and values, most of a head's) as one
  // word made of their first four and last four, which may overlap.
  static uint64_t ShortWord(const unsigned char* p, size_t n) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (uint64_t{hi} << 32);
  }
  static void StoreShort(unsigned char* p, size_t n, uint64_t w) {
    auto lo = static_cast<uint32_t>(w), hi = static_cast<uint32_t>(w >> 32);
    std::memcpy(p + n - 4, &hi, 4);
    std::memcpy(p, &lo, 4);
  }
  // Eight bytes at a time; the last word may overlap the one before, which
  // is written again with the same bytes.
  static void LowerCopy(unsigned char* to, const unsigned char* from, size_t n) {
    if (n < 8) {
      if (n >= 4) return StoreShort(to, n, LowerWord(ShortWord(from, n)));
      for (size_t i = 0; i < n; ++i)
        to[i] = static_cast<unsigned char>(from[i] | (static_cast<unsigned>(from[i] - 'A') < 26 ? 0x20 : 0));
      return;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) Store(to + i, LowerWord(Word(from + i)));
    Store(to + n - 8, LowerWord(Word(from + n - 8)));
  }
  static unsigned char CleanByte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f ? ' ' : c; }
  static uint64_t CleanWord(uint64_t w) {
    // Nearly every word of a value has no control byte, which one test tells.
    if (!WordHasByteBelow(w, 0x20) && !WordHasByte(w, 0x7f)) return w;
    unsigned char b[8];
    std::memcpy(b, &w, 8);
    for (auto& c : b) c = CleanByte(c);
    std::memcpy(&w, b, 8);
    return w;
  }
  static void CleanCopy(unsigned char* to, const unsigned char* from, size_t n) {
    if (n < 8) {
      if (n >= 4) return StoreShort(to, n, CleanWord(ShortWord(from, n)));
      for (size_t i = 0; i < n; ++i) to[i] = CleanByte(from[i]);
      return;
    }
    for (size_t i = 0; i + 8 <= n; i += 8) Store(to + i, CleanWord(Word(from + i)));
    Store(to + n - 8, CleanWord(Word(from + n - 8)));
  }
};

// Requests of finished streams stay with the loop thread, with their header
// map's room, for the next streams it reads: a stream then costs no
// allocation for its request, its map or its fields' short values. The
// thread keeps them rather than the connection: a connection idles between
// a client's bursts and would hold them idle. Streams start and end in
// bursts (a turn of the loop completes the answers of many connections, and
// their next requests come in together): the keep covers a burst, not a
// stream. A loop serving tens of clients with ten streams each ends some
// hundreds in one turn; a smaller keep let most of them go and allocated
// them again in the next.
using StreamRequests = KeptRequests<1024>;

// One stream; touched only on the I/O thread.
struct H2Stream {
  int32_t id = 0;
  size_t slot = 0;  // its place among the session's open streams
  std::shared_ptr<IncomingRequest> req = StreamRequests::Take();
  size_t header_bytes = 0;
  bool too_large = false;
  bool closed = false;
  bool dispatched = false;
  bool drop_in = false;  // the handler is done: further request bytes are consumed unread

  std::string in;
  size_t in_off = 0;
  bool in_eof = false;
  size_t unconsumed = 0;
  std::span<char> read_buf;
  Completion<Result<size_t>> read_waiter;

  bool submitted = false;
  // nghttp2 points into the answer's head rather than copy it: the head
  // stays here until the stream closes (nghttp2 packs HEADERS for an open
  // stream only, and drops those of a closed one unread).
  H2Head head;
  std::string out;
  size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  Completion<Status> write_waiter;
  std::unique_ptr<asio::steady_timer> wait_timer;

  size_t reserved = 0;  // bytes promised to DATA frames nghttp2 has not sent yet
  size_t queued() const { return out.size() - out_off; }
  size_t unreserved() const { return queued() - reserved; }

  // The rest of the body, pulled a frame at a time as the window opens.
  std::shared_ptr<BodySource> source;
  int64_t source_left = -1;  // bytes still due from the source; -1: until it ends
  std::string_view view;     // pulled, not yet sent
  bool view_frame = false;   // the DATA frame being sent comes from `view`
  // The response last moved (head submitted, DATA sent), on the coarse clock:
  // never early, so a stall is found up to a tick late, never too soon.
  Clock::time_point progress{};
  BufferHold hold;
  void Account() { hold.Set(queued() + (source ? source->OwnedBytes() : 0)); }
  // The client owes us a read: bytes are ready and not taken.
  bool output_pending() const { return submitted && !closed && (queued() > 0 || source); }
};

class H2Session;

// The session's open streams. A stream is found by id through nghttp2's own
// stream map, whose user data points at it, and knows its slot here: no
// node and no hashing per stream.
class StreamTable {
 public:
  bool empty() const { return v_.empty(); }
  void Add(std::shared_ptr<H2Stream> st) {
    st->slot = v_.size();
    v_.push_back(std::move(st));
  }
  // The owning pointer of a stream in the table.
  const std::shared_ptr<H2Stream>& Get(const H2Stream& st) const { return v_[st.slot]; }
  // The owning pointer, out of the table.
  std::shared_ptr<H2Stream> Take(const H2Stream& st) {
    size_t at = st.slot;
    std::shared_ptr<H2Stream> taken = std::move(v_[at]);
    if (at + 1 != v_.size()) {
      v_[at] = std::move(v_.back());
      v_[at]->slot = at;
    }
    v_.pop_back();
    return taken;
  }
  void clear() { v_.clear(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::vector<std::shared_ptr<H2Stream>> v_;
};

// Frames gathered for one socket write. Their bytes start half a page into
// the allocation: OpenSSL copies each record's plaintext into its record
// buffer, and when that buffer's page offset lies a few bytes past the
// source's (as with two page-aligned blocks), the CPU's string copy runs
// at a tenth of its speed on some processors.
class FrameBuffer {
 public:
  static constexpr size_t kLead = 2048;
  size_t size() const { return s_.size() - kLead; }
  bool empty() const { return s_.size() == kLead; }
  const char* data() const { return s_.data() + kLead; }
  void append(const char* p, size_t n) { s_.append(p, n); }
  void append(size_t n, char c) { s_.append(n, c); }
  void push_back(char c) { s_.push_back(c); }
  void clear() { s_.resize(kLead); }
  void release() {
    s_.resize(kLead);
    s_.shrink_to_fit();
  }
  void swap(FrameBuffer& o) noexcept { s_.swap(o.s_); }

 private:
  std::string s_ = std::string(kLead, '\0');
};

// The framing of one stream's response, whichever handler form produces it; no I/O.
class H2Response {
 public:
  explicit H2Response(bool is_head) : is_head_(is_head) {}

  struct FinishPlan {
    uint32_t reset_code = 0;
    std::optional<H2Head> head;
    std::string data;
    std::shared_ptr<BodySource> source;
  };

 protected:
  void SetStatus(int status) {
    if (head_sent_ || status_ != 0) return;
    if (status < 200 || status > 999) {
      if (status >= 100 && status < 200) return;  // informational heads are not relayed
      status = 500;
    }
    status_ = status;
  }
  // The head is built in `out`, from `spare` (a recycled one when the caller
  // has it); false when it went already.
  bool TakeHead(bool final_body, std::optional<H2Head>& out, H2Head&& spare);
  // A Write that ends before buffering (an error, or bytes a HEAD answer
  // drops); nullopt when `data` is to be buffered.
  std::optional<Result<size_t>> CheckWrite(std::string_view data);
  // Buffers a piece of `data`; true when the buffer is full and must go out.
  bool AppendPiece(std::string_view& data);
  Status HandOver(std::shared_ptr<BodySource> body);
  FinishPlan TakeFinish(bool failed, H2Head&& spare);
  // A response ResetFor has emptied already, for a stream of this method.
  void KeepFor(bool is_head) { is_head_ = is_head; }
  // Back to a new stream's state, member by member. The answer map keeps its
  // array's room and its fields' strings as spares: a forwarded answer's map
  // changes places with the target connection's, whose next answer head
  // fills them instead of allocating a string per long value.
  void ResetFor(bool is_head) {
    static_assert(sizeof(H2Response) == 192, "a member added to H2Response is to be reset here too");
    if (!header_.empty()) header_.Recycle();
    fixed_.Clear();
    status_ = 0;
    head_sent_ = false;
    declared_length_ = -1;
    written_ = 0;
    if (buf_.capacity() > kKeptBuffer) buf_ = std::string();
    buf_.clear();
    source_.reset();
    is_head_ = is_head;
    failed_io_ = refused_ = body_closed_ = body_eof_ = false;
  }
  // The map as the handler sees it: fixed fields kept aside go into it once
  // anyone looks.
  Header& Fields() {
    fixed_.SpillInto(header_);
    return header_;
  }
  // Fixed fields stay aside until the head is built, and go in among the
  // map's by name.
  void KeepFixed(const std::shared_ptr<const FixedFields>& fields) {
    if (!fields) return;
    if (head_sent_) return fields->SetInto(header_);
    fixed_.Keep(fields, header_);
  }
  bool TakesFieldsHere() const { return !head_sent_ && header_.empty(); }
  // `fields` becomes the map, the fixed ones staying aside, when the map is
  // empty and no fixed name is among `fields` (both canonically named).
  bool TakeFieldsHere(Header& fields) {
    if (!TakesFieldsHere()) return false;
    if (fixed_) {
      // Both in name order: one walk.
      auto it = fields.begin();
      for (const auto& f : fixed_->fields()) {
        while (it != fields.end() && MapOrderBefore(it->first, f.name)) ++it;
        if (it != fields.end() && std::string_view(it->first) == f.name) return false;
      }
    }
    std::swap(header_, fields);
    return true;
  }
  // Refusal and abort as both handler forms answer them.
  bool RefuseHere() {
    if (head_sent_) return false;
    refused_ = true;
    return true;
  }
  bool AbortHere() {
    failed_io_ = true;
    return true;
  }

  static constexpr size_t kKeptBuffer = 4096;
  Header header_;
  // Fields that replace the map's of the same names, kept aside.
  FixedAside fixed_;
  int status_ = 0;
  bool head_sent_ = false;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::shared_ptr<BodySource> source_;  // handed over by SendBody, sent after the handler
  bool is_head_;
  bool failed_io_ = false;
  bool refused_ = false;
  bool body_closed_ = false;
  bool body_eof_ = false;
};

// The worker's side of one stream.
class H2Exchange final : public H2Response, public ResponseWriter, public BodyReader {
 public:
  H2Exchange(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st, bool is_head)
      : H2Response(is_head), session_(std::move(s)), stream_(std::move(st)) {}

  Header& header() override { return Fields(); }
  void WriteHeader(int status) override { SetStatus(status); }
  Result<size_t> Write(std::string_view data) override;
  Status SendBody(std::shared_ptr<BodySource> body) override { return HandOver(std::move(body)); }
  Status Flush() override;
  bool CanHijack() const override { return false; }
  bool Refuse() override { return RefuseHere(); }
  bool Abort() override { return AbortHere(); }

  Result<size_t> Read(std::span<char> buf) override;
  void Close() override { body_closed_ = true; }

  void Finish(bool failed);

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
};

// One stream of an asynchronous handler: a coroutine on the session's I/O
// thread that reaches the session directly.
class H2AsyncExchange final : public H2Response, public AsyncResponseWriter, public AsyncBodyReader {
 public:
  H2AsyncExchange(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st, bool is_head)
      : H2Response(is_head), session_(std::move(s)), stream_(std::move(st)) {}

  Header& header() override { return Fields(); }
  void SetFixedFields(const std::shared_ptr<const FixedFields>& fields) override { KeepFixed(fields); }
  bool TakeFields(Header& fields) override { return TakeFieldsHere(fields); }
  bool TakesFields() override { return TakesFieldsHere(); }
  void WriteHeader(int status) override { SetStatus(status); }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override;
  std::optional<Result<size_t>> WriteNow(std::string_view data) override;
  asio::awaitable<Status> Flush() override;
  Status SendBody(std::shared_ptr<BodySource> body) override { return HandOver(std::move(body)); }
  bool Refuse() override { return RefuseHere(); }
  bool Abort() override { return AbortHere(); }
  asio::any_io_executor executor() const override;

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;
  void Close() override { body_closed_ = true; }

  void Finish(bool failed);

  // Finished exchanges stay with the loop thread for its next streams, as
  // their requests do: the answer map the forwarded fields move into keeps
  // its room, instead of an exchange and a map grown anew per stream.
  static std::shared_ptr<H2AsyncExchange> Take(std::shared_ptr<H2Session> s, std::shared_ptr<H2Stream> st,
                                               bool is_head) {
    auto* kept = Kept::Mine();
    if (!kept || kept->empty()) return std::make_shared<H2AsyncExchange>(std::move(s), std::move(st), is_head);
    auto ax = std::move(kept->back());
    kept->pop_back();
    ax->session_ = std::move(s);
    ax->stream_ = std::move(st);
    ax->KeepFor(is_head);
    return ax;
  }
  // Only one nobody else holds, with a map of a common size.
  static void Give(std::shared_ptr<H2AsyncExchange> ax) {
    auto* kept = Kept::Mine();
    if (!kept || kept->size() == kept->capacity() || ax.use_count() != 1 || ax->header_.size() > kKeptFields) return;
    ax->session_.reset();
    ax->stream_.reset();
    ax->ResetFor(false);
    kept->push_back(std::move(ax));
  }

 private:
  static constexpr size_t kKeptFields = 32;
  using Kept = ThreadKeep<std::shared_ptr<H2AsyncExchange>, 1024>;
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
};

// The connection under a session: TLS (HTTP/2 chosen by ALPN) or plain TCP
// (the client's preface spoke HTTP/2 by prior knowledge).
class H2Transport {
 public:
  explicit H2Transport(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  explicit H2Transport(std::unique_ptr<Socket> plain) : plain_(std::move(plain)) {}
  Socket::executor_type get_executor() { return Lowest().get_executor(); }
  Socket& Lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  template <class Buffer, class Handler>
  void AsyncReadSome(const Buffer& b, Handler&& h) {
    if (tls_)
      tls_->async_read_some(b, std::forward<Handler>(h));
    else
      plain_->async_read_some(b, std::forward<Handler>(h));
  }
  // Reads what is there without waiting; `would_block` when nothing is. 0
  // with neither an error nor `would_block`: read the asynchronous way.
  size_t ReadNow(asio::mutable_buffer b, error_code& ec, bool& would_block) {
    if (tls_) return tls_->read_some_now(b, ec, would_block);
    would_block = false;
    ec = {};
    ssize_t r = ::recv(plain_->native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0)
      ec = asio::error::eof;
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      would_block = true;
    else
      ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
  // The reads of one call know an emptied socket from the read before (TLS only).
  std::optional<TlsStream::ReadsInOneCall> ReadsInOneCall() {
    if (!tls_) return std::nullopt;
    return std::optional<TlsStream::ReadsInOneCall>(std::in_place, *tls_);
  }
  template <class Buffer, class Handler>
  void AsyncWrite(const Buffer& b, Handler&& h) {
    if (tls_)
      asio::async_write(*tls_, b, std::forward<Handler>(h));
    else
      asio::async_write(*plain_, b, std::forward<Handler>(h));
  }

 private:
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<Socket> plain_;
};

class H2Session final : public SessionBase, public std::enable_shared_from_this<H2Session> {
 public:
  using Stream = H2Transport;
  H2Session(std::shared_ptr<ServerCore> core, std::unique_ptr<Stream> stream, ConnInfo info)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        info_(std::move(info)),
        idle_(stream_->get_executor()),
        write_deadline_(stream_->get_executor()),
        stall_timer_(stream_->get_executor()) {}

  ~H2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  void Start();
  void GracefulClose() override {
    asio::post(stream_->get_executor(), [self = shared_from_this()] {
      if (self->closed_ || self->graceful_) return;
      self->graceful_ = true;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->Flush();
    });
  }
  void ForceClose() override {
    asio::post(stream_->get_executor(), [self = shared_from_this()] { self->Teardown(); });
  }

  // Worker-side operations.
  Result<size_t> ReadBody(const std::shared_ptr<H2Stream>& st, std::span<char> buf);
  // reset_code: 0 ends the stream normally, else the RST_STREAM error code.
  Status Send(const std::shared_ptr<H2Stream>& st, std::optional<H2Head> head, std::string data, bool eof, bool wait,
              uint32_t reset_code = 0, std::shared_ptr<BodySource> source = nullptr);
  // The same on the I/O thread (asynchronous handlers call them directly).
  // `done` reports once: the bytes read, or the write taken below the low
  // water mark; a null `done` does not wait.
  void ReadOnLoop(const std::shared_ptr<H2Stream>& st, std::span<char> buf, Completion<Result<size_t>> done);
  void SendOnLoop(const std::shared_ptr<H2Stream>& st, std::optional<H2Head>&& head, std::string payload, bool eof,
                  uint32_t reset_code, std::shared_ptr<BodySource> source, Completion<Status> done);
  asio::any_io_executor executor() { return stream_->get_executor(); }
  ServerCore& core() { return *core_; }
  // Answer heads are built in recycled ones: a head comes back when its
  // stream closes, so the same few buffers serve every stream (I/O thread only).
  H2Head SpareHead() {
    if (spare_heads_.empty()) return {};
    H2Head h = std::move(spare_heads_.back());
    spare_heads_.pop_back();
    return h;
  }

 private:
  void ReadLoop();
  void OnRead(const error_code& ec, size_t n);
  // Takes up the read that waited for the loop's next turn (see InputTurn).
  void ResumeInput() {
    auto one_call = stream_->ReadsInOneCall();
    if (!Consume({}, std::exchange(deferred_n_, 0), true)) return;
    // What came while the read waited goes now too, not behind the reads of
    // every connection since.
    for (int i = 0; i < 8; ++i) {
      error_code ec;
      bool would_block = false;
      size_t n = stream_->ReadNow(asio::buffer(rbuf_.get(), kReadBuffer), ec, would_block);
      if (would_block || (!ec && n == 0)) break;
      if (!Consume(ec, n, true)) return;
    }
    ReadLoop();
  }
  friend struct InputTurn;
  // Feeds what was read to nghttp2 and sends what it queued; false when the
  // session reads no more.
  bool Consume(const error_code& ec, size_t n, bool resuming = false);
  // Hands bytes to nghttp2; false when the session cannot go on.
  bool Feed(const uint8_t* data, size_t n);
  // nghttp2 forgets closed streams (they would cost it a priority tree entry
  // each), so frames on a stream both sides ended are found here, from the
  // frame heads of the client's bytes and the ids of streams that ended.
  void NoteEnded(int32_t id);
  bool Ended(int32_t id) const { return std::find(ended_.begin(), ended_.end(), id) != ended_.end(); }
  void Flush();
  // Flush at the end of this turn of the loop: the answers of every stream
  // that completes in the same turn go out in one write.
  void FlushSoon();
  void Teardown();
  void LingerClose();
  void CloseSocket() {
    error_code ignored;
    stream_->Lowest().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_->Lowest().close(ignored);
  }
  void UpdateIdle() {
    if (closed_) return;
    if (streams_.empty() && running_ == 0)
      idle_.Set(core_->options.idle_timeout);
    else
      idle_.Clear();
  }
  void Dispatch(const std::shared_ptr<H2Stream>& st);
  void RunHandler(const std::shared_ptr<H2Stream>& st);
  void HandlerDone();
  void DropInput(const std::shared_ptr<H2Stream>& st);
  void SubmitHead(const std::shared_ptr<H2Stream>& st, H2Head&& head, bool body_follows);
  void KeepHead(H2Head&& head) {
    // Kept small: a head that grew large goes rather than stay held.
    if (spare_heads_.size() < kSpareHeads && head.text.capacity() <= 4096) spare_heads_.push_back(std::move(head));
  }
  void ArmWaitTimer(const std::shared_ptr<H2Stream>& st, Duration d);
  void FailWaiters(H2Stream& st, std::string_view why);
  void Reject(const std::shared_ptr<H2Stream>& st, int status, std::string_view body);
  void ArmStallCheck();
  void CheckStalls();
  void AccountConnection() { conn_hold_.Set(pending_out_.size() + writing_buf_.size()); }

  // nghttp2 callbacks
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int flags, void* user);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* source, void* user);
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user);

  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<Stream> stream_;
  ConnInfo info_;
  Deadline idle_;
  Deadline write_deadline_;
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
  BufferHold conn_hold_;
  nghttp2_session* session_ = nullptr;
  // Not zeroed: only the pages a read fills cost memory, so an idle
  // connection holds little of it.
  int eager_reads_ = 0;  // reads handled in a row without a turn of the loop
  std::unique_ptr<char[]> rbuf_;
  size_t deferred_n_ = 0;  // bytes in rbuf_ held for the loop's next turn
  FrameBuffer pending_out_;
  FrameBuffer writing_buf_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool closed_ = false;
  bool graceful_ = false;
  bool fatal_ = false;  // nghttp2 gave up on the connection
  bool lingering_ = false;
  bool unregistered_ = false;
  int empty_frames_ = 0;
  int tiny_frames_ = 0;
  // The client's framing as read so far: its preface, then frame heads and payloads.
  size_t preface_left_ = NGHTTP2_CLIENT_MAGIC_LEN;
  size_t payload_left_ = 0;
  std::array<uint8_t, 9> head_{};  // a frame head is 9 bytes
  size_t head_have_ = 0;
  int32_t last_headers_id_ = 0;  // the highest stream id a HEADERS frame carried
  // The stream whose request head is being read: its fields come one
  // callback each, and need no look-up of the stream.
  H2Stream* heading_ = nullptr;
  // The stream whose last DATA frame just went: nghttp2 closes it at once
  // when the client has ended its side, and the close needs no look-up then.
  // Known by its id too, so a pointer left from a stream closed otherwise is
  // never followed.
  H2Stream* ending_ = nullptr;
  int32_t ending_id_ = 0;
  std::vector<int32_t> ended_;  // the latest streams closed after the client ended its side
  size_t ended_at_ = 0;
  double reset_tokens_ = kResetBurst;
  Clock::time_point reset_refill_ = Clock::now();
  void Calm() {
    // A flood of some kind: the connection is not worth keeping.
    if (fatal_) return;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    graceful_ = true;
    fatal_ = true;
  }
  // An open stream of ours (nghttp2 knows it and it carries our user data).
  H2Stream* Open(int32_t id) const {
    return id > 0 ? static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id)) : nullptr;
  }
  StreamTable streams_;
  // As many as the answers one turn of the loop submits on a connection.
  static constexpr size_t kSpareHeads = 16;
  std::vector<H2Head> spare_heads_;
  std::deque<std::shared_ptr<H2Stream>> waiting_;  // requests waiting for a handler slot
  std::vector<std::function<void()>> batch_;       // handlers to hand to the pool together
  bool batch_posted_ = false;
  size_t running_ = 0;
};

// New requests that wait (on an upstream, a worker) a loop takes up per
// turn. Past them, what connections read waits for the turn's end, after the
// loop has polled its sockets again: the answers to the requests it just
// forwarded come in between, while their state is still in the cache,
// instead of after every connection's requests have gone out and pushed it
// out. A read waits one turn at most, in the order it came.
constexpr size_t kTurnStreams = 32;

struct InputTurn {
  // Posted when a turn starts its first request; owns the reads held back.
  struct End {
    const void* loop;
    std::deque<std::shared_ptr<H2Session>> held;
  };
  const void* loop = nullptr;
  size_t started = 0;
  std::weak_ptr<End> end;

  static InputTurn& Here(const void* loop) {
    thread_local InputTurn turn;
    if (turn.loop != loop) {
      turn.loop = loop;
      turn.started = 0;
      turn.end.reset();
    }
    return turn;
  }
  static const void* LoopOf(H2Session& s) { return &s.stream_->get_executor().context(); }
  // A request of this session starts now.
  static void Started(H2Session& s) {
    InputTurn& t = Here(LoopOf(s));
    if (t.end.expired()) {
      auto e = std::make_shared<End>();
      e->loop = t.loop;
      t.end = e;
      t.started = 0;
      asio::post(s.stream_->get_executor(), [e] { Finish(*e); });
    }
    ++t.started;
  }
  // Whether a read of n bytes waits for the turn's end: the turn is full, or
  // reads before it wait already.
  static bool Hold(H2Session& s, size_t n) {
    InputTurn& t = Here(LoopOf(s));
    auto e = t.end.lock();
    if (!e || (t.started < kTurnStreams && e->held.empty())) return false;
    s.deferred_n_ = n;
    e->held.push_back(s.shared_from_this());
    return true;
  }
  static void Finish(End& e) {
    InputTurn& t = Here(e.loop);
    if (t.end.lock().get() == &e) {
      t.end.reset();
      t.started = 0;
    }
    while (!e.held.empty()) {
      if (t.started >= kTurnStreams) {
        if (auto next = t.end.lock()) {
          // The next turn is full already: the rest wait for its end, ahead of reads since.
          next->held.insert(next->held.begin(), std::make_move_iterator(e.held.begin()),
                            std::make_move_iterator(e.held.end()));
          e.held.clear();
          return;
        }
      }
      auto s = std::move(e.held.front());
      e.held.pop_front();
      s->ResumeInput();
    }
  }
};

// ---- session (I/O thread) ----

void H2Session::Start() {
  auto self = shared_from_this();
  core_->Register(self);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what handlers actually read: a slow reader holds its client back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Rapid reset: a client cancelling streams faster than this gets a GOAWAY.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_settings(opt, 32);
  // CONTINUATION frames a full header list needs at the default 16 KiB frame size.
  nghttp2_option_set_max_continuations(opt, core_->options.max_header_bytes / 16384 + 4);
  nghttp2_session_server_new3(&session_, cbs, this, opt, StreamMemory::Get());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const auto& o = core_->options;
  // As many ended streams are remembered as may be open at once.
  ended_.reserve(std::clamp<size_t>(o.max_concurrent_streams, 16, 1024));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(o.stream_window_bytes, NGHTTP2_MAX_WINDOW_SIZE)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(
      session_, NGHTTP2_FLAG_NONE, 0,
      static_cast<int32_t>(std::min<uint32_t>(o.connection_window_bytes, NGHTTP2_MAX_WINDOW_SIZE)));
  idle_.Start<&H2Session::Teardown>(this);
  write_deadline_.Clear();
  write_deadline_.Start<&H2Session::Teardown>(this);
  UpdateIdle();
  Flush();
  ReadLoop();
}

void H2Session::ReadLoop() {
  if (closed_) return;
  auto self = shared_from_this();
  if (!rbuf_) rbuf_.reset(new char[kReadBuffer]);
  if (streams_.empty() && running_ == 0) {
    // Idle: take what is there now, or wait for readability holding no buffer.
    error_code ec;
    bool would_block = false;
    size_t n = stream_->ReadNow(asio::buffer(rbuf_.get(), kReadBuffer), ec, would_block);
    if (would_block) {
      rbuf_.reset();
      stream_->Lowest().async_wait(asio::socket_base::wait_read, [self](const error_code& wec) {
        if (self->closed_ || self->lingering_) return;
        if (wec) return self->Teardown();
        self->ReadLoop();
      });
      return;
    }
    if (ec || n > 0) {
      // A few reads at once at most, then the loop's other connections: but
      // reads that come faster than the writes they cause complete must meet
      // nghttp2's flood limits, as they would between completions.
      if (!Consume(ec, n)) return;
      if (++eager_reads_ < 8) return ReadLoop();
      eager_reads_ = 0;
      asio::post(stream_->get_executor(), [self] { self->ReadLoop(); });
      return;
    }
  }
  eager_reads_ = 0;
  stream_->AsyncReadSome(asio::buffer(rbuf_.get(), kReadBuffer),
                         [self](const error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void H2Session::OnRead(const error_code& ec, size_t n) {
  if (Consume(ec, n)) ReadLoop();
}

bool H2Session::Consume(const error_code& ec, size_t n, bool resuming) {
  auto self = shared_from_this();
  // Once lingering, the drain reads the socket; what this read got is moot.
  if (closed_ || lingering_) return false;
  if (ec) {
    Teardown();
    return false;
  }
  if (!resuming && n > 0 && InputTurn::Hold(*this, n)) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(rbuf_.get());
  size_t fed = 0, at = 0;
  while (at < n) {
    if (preface_left_ > 0 || payload_left_ > 0) {
      size_t& left = preface_left_ > 0 ? preface_left_ : payload_left_;
      size_t k = std::min(left, n - at);
      left -= k;
      at += k;
      continue;
    }
    size_t k = std::min(head_.size() - head_have_, n - at);
    std::memcpy(head_.data() + head_have_, data + at, k);
    head_have_ += k;
    at += k;
    if (head_have_ < head_.size()) break;
    head_have_ = 0;
    payload_left_ = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | head_[2];
    uint8_t type = head_[3];
    int32_t id = static_cast<int32_t>(((uint32_t{head_[5]} & 0x7f) << 24) | (uint32_t{head_[6]} << 16) |
                                      (uint32_t{head_[7]} << 8) | head_[8]);
    // A HEADERS frame that opens a stream carries a new, higher id: it needs no look.
    bool check = type == NGHTTP2_DATA || (type == NGHTTP2_HEADERS && id <= last_headers_id_);
    if (type == NGHTTP2_HEADERS) last_headers_id_ = std::max(last_headers_id_, id);
    if (!check || id == 0) continue;
    // What comes before this frame may close streams: nghttp2 takes it first.
    size_t frame_at = at >= head_.size() ? at - head_.size() : 0;
    if (frame_at > fed) {
      if (!Feed(data + fed, frame_at - fed)) return false;
      fed = frame_at;
    }
    if (!Open(id) && Ended(id)) {
      nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
      graceful_ = true;
      fatal_ = true;
      Flush();
      return false;
    }
  }
  if (n > fed && !Feed(data + fed, n - fed)) return false;
  Flush();
  // A session given up on (flood) reads no more: the drain after the GOAWAY does.
  return !closed_ && !fatal_ && !lingering_;
}

bool H2Session::Feed(const uint8_t* data, size_t n) {
  if (closed_ || lingering_) return false;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv >= 0) {
    if (!fatal_) return true;
    Flush();  // a flood seen inside the callbacks: the GOAWAY goes out, nothing more is read
    return false;
  }
  // The session cannot go on (floods, rapid reset, a bad preface). nghttp2
  // queues no GOAWAY for some of these: send one, then close whatever
  // streams are still open.
  uint32_t code = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                  : rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC                                  ? NGHTTP2_PROTOCOL_ERROR
                                                                                        : NGHTTP2_INTERNAL_ERROR;
  nghttp2_session_terminate_session(session_, code);
  graceful_ = true;
  fatal_ = true;
  Flush();
  return false;
}

void H2Session::NoteEnded(int32_t id) {
  if (ended_.size() < ended_.capacity()) {
    ended_.push_back(id);
    return;
  }
  ended_[ended_at_] = id;
  ended_at_ = (ended_at_ + 1) % ended_.size();
}

void H2Session::Flush() {
  if (closed_ || writing_) return;
  int rv = nghttp2_session_send(session_);
  if (rv != 0) return Teardown();
  AccountConnection();
  if (pending_out_.empty()) {
    if (fatal_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
      LingerClose();
    else if (graceful_ && streams_.empty() && running_ == 0 && !nghttp2_session_want_write(session_))
      LingerClose();
    return;
  }
  writing_ = true;
  writing_buf_.swap(pending_out_);
  pending_out_.clear();
  write_deadline_.Set(core_->options.write_timeout);
  auto self = shared_from_this();
  stream_->AsyncWrite(asio::buffer(writing_buf_.data(), writing_buf_.size()), [self](const error_code& ec, size_t) {
    self->writing_ = false;
    self->write_deadline_.Clear();
    if (self->closed_) return;
    if (ec) return self->Teardown();
    self->writing_buf_.clear();
    self->AccountConnection();
    self->Flush();
  });
}

void H2Session::FlushSoon() {
  // A write under way flushes again when it completes.
  if (closed_ || writing_ || flush_posted_) return;
  flush_posted_ = true;
  asio::post(stream_->get_executor(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

// The GOAWAY is out: stop sending, and read away what the client still sends
// for a moment, so closing does not reset the connection before the client
// has read the GOAWAY.
void H2Session::LingerClose() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  error_code ignored;
  stream_->Lowest().shutdown(asio::socket_base::shutdown_send, ignored);
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(stream_->get_executor(), std::chrono::seconds(1));
  timer->async_wait([self](const error_code&) { self->Teardown(); });
  auto buf = std::make_shared<std::array<char, 4096>>();
  auto drain = std::make_shared<std::function<void()>>();
  *drain = [self, timer, buf, drain] {
    self->stream_->Lowest().async_read_some(asio::buffer(*buf), [self, timer, drain](const error_code& ec, size_t) {
      if (ec || self->closed_) {
        timer->cancel();
        *drain = nullptr;
        return;
      }
      (*drain)();
    });
  };
  (*drain)();
}

void H2Session::FailWaiters(H2Stream& st, std::string_view why) {
  // Every stream ends through here; the message is made only for a waiter.
  if (st.read_waiter) {
    Complete(st.read_waiter, Fail(std::string(why)));
  }
  if (st.write_waiter) {
    Complete(st.write_waiter, Fail(std::string(why)));
  }
  if (st.wait_timer) st.wait_timer->cancel();
}

void H2Session::Teardown() {
  if (closed_) return;
  closed_ = true;
  idle_.Stop();
  write_deadline_.Stop();
  CloseSocket();
  stall_timer_.cancel();
  for (const auto& st : streams_) {
    // No callback of nghttp2 may find the stream once the table lets it go.
    nghttp2_session_set_stream_user_data(session_, st->id, nullptr);
    st->closed = true;
    FailWaiters(*st, "http2: client connection lost");
    st->source.reset();
    st->view = {};
    st->out.clear();
    st->out_off = 0;
    st->Account();
  }
  streams_.clear();
  heading_ = nullptr;
  ending_ = nullptr;
  waiting_.clear();
  pending_out_.release();
  AccountConnection();
  if (!unregistered_) {
    unregistered_ = true;
    core_->Unregister(shared_from_this());
  }
}

void H2Session::Reject(const std::shared_ptr<H2Stream>& st, int status, std::string_view body) {
  H2Head head;
  head.status = status;
  head.Add("content-type", "text/plain; charset=utf-8");
  head.Add("content-length", std::to_string(body.size()));
  st->out.assign(body);
  st->out_eof = true;
  SubmitHead(st, std::move(head), true);
}

void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  if (running_ < core_->options.max_concurrent_streams) {
    RunHandler(st);
    return;
  }
  waiting_.push_back(st);
  // Clients that keep resetting streams whose handlers still run pile requests
  // up here; past this bound the connection is not worth keeping.
  if (waiting_.size() > 4 * static_cast<size_t>(core_->options.max_concurrent_streams)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    graceful_ = true;
  }
}

void H2Session::RunHandler(const std::shared_ptr<H2Stream>& st) {
  ++running_;
  st->dispatched = true;
  core_->ExchangeStarted();
  if (core_->async()) {
    auto ax = H2AsyncExchange::Take(shared_from_this(), st, Is(st->req->method, "HEAD"));
    auto req = std::move(st->req);
    if (!st->in_eof || st->in_off < st->in.size())
      req->async_body = std::shared_ptr<AsyncBodyReader>(ax, static_cast<AsyncBodyReader*>(ax.get()));
    core_->AsyncHandlerStarted();
    // The handler starts here, inside nghttp2's callbacks: what it queues goes
    // out through FlushSoon, after them. An answer decided at once ends here too.
    bool failed = false;
    auto rest = core_->StartAsyncHandler(*ax, *req, "http2", failed);
    if (!rest) {
      req->async_body.reset();
      ax->Finish(failed);
      core_->AsyncHandlerDone();
      StreamRequests::Give(std::move(req));
      H2AsyncExchange::Give(std::move(ax));
      return;
    }
    // Only a stream that waits counts: one answered at once leaves nothing to come back to.
    InputTurn::Started(*this);
    // co_spawn runs the rest at once on this thread, up to its first wait;
    // the stream ends in its completion, on the same thread, with no
    // coroutine frame of its own around the rest.
    asio::co_spawn(stream_->get_executor(), std::move(*rest),
                   [core = core_, ax = std::move(ax), req = std::move(req)](std::exception_ptr thrown) mutable {
                     bool failed = core->AsyncRestFailed(thrown, *req, "http2");
                     req->async_body.reset();
                     ax->Finish(failed);
                     core->AsyncHandlerDone();
                     // Still on the session's loop thread, where the next streams take them.
                     StreamRequests::Give(std::move(req));
                     H2AsyncExchange::Give(std::move(ax));
                   });
    return;
  }
  InputTurn::Started(*this);
  auto ex = std::make_shared<H2Exchange>(shared_from_this(), st, Is(st->req->method, "HEAD"));
  auto req = std::move(st->req);  // the worker owns the request now
  if (!st->in_eof || st->in_off < st->in.size()) req->body = std::shared_ptr<BodyReader>(ex, ex.get());
  auto core = core_;
  batch_.push_back([core, ex, req] { ex->Finish(core->CallHandler(*ex, *req, "http2")); });
  if (!batch_posted_) {
    // Requests parsed from the same read, or freed by the same completion, go out together.
    batch_posted_ = true;
    asio::post(stream_->get_executor(), [self = shared_from_this()] {
      self->batch_posted_ = false;
      self->core_->RunHandlers(self->info_.io, self->batch_);
    });
  }
}

void H2Session::HandlerDone() {
  --running_;
  core_->ExchangeDone();
  while (!closed_ && !waiting_.empty() && running_ < core_->options.max_concurrent_streams) {
    auto next = waiting_.front();
    waiting_.pop_front();
    if (!next->closed) RunHandler(next);
  }
  UpdateIdle();
}

// Nobody reads the rest of this request any more: what is buffered and what
// still arrives is consumed and dropped, so the client's upload can finish
// instead of stalling on a window that never opens again.
void H2Session::DropInput(const std::shared_ptr<H2Stream>& st) {
  st->drop_in = true;
  st->in.clear();
  st->in_off = 0;
  if (closed_ || st->closed || st->unconsumed == 0) return;
  nghttp2_session_consume(session_, st->id, st->unconsumed);
  st->unconsumed = 0;
}

void H2Session::SubmitHead(const std::shared_ptr<H2Stream>& st, H2Head&& h, bool body_follows) {
  st->head = std::move(h);
  auto& head = st->head;
  auto* status = head.status_text.data();
  char* end = status + 3;
  if (head.status >= 100 && head.status <= 999) {
    status[0] = static_cast<char>('0' + head.status / 100);
    status[1] = static_cast<char>('0' + head.status / 10 % 10);
    status[2] = static_cast<char>('0' + head.status % 10);
  } else {
    end = fmt::format_to_n(status, head.status_text.size(), "{}", head.status).out;
  }
  // Names are lower case already, and the bytes live on with the stream:
  // nghttp2 neither copies nor lowers them.
  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  constexpr size_t kOnStack = 32;
  std::array<nghttp2_nv, kOnStack> small;
  std::vector<nghttp2_nv> large;
  nghttp2_nv* nva = small.data();
  size_t count = head.fields.size() + 1;
  if (count > kOnStack) {
    large.resize(count);
    nva = large.data();
  }
  auto bytes = [](const char* p) { return reinterpret_cast<uint8_t*>(const_cast<char*>(p)); };
  static constexpr std::string_view kStatus = ":status";
  nva[0] = nghttp2_nv{bytes(kStatus.data()), bytes(status), kStatus.size(), static_cast<size_t>(end - status), kNoCopy};
  const char* text = head.text.data();
  for (size_t i = 0; i < head.fields.size(); ++i) {
    const auto& f = head.fields[i];
    nva[i + 1] = nghttp2_nv{bytes(text + f.name_at), bytes(text + f.value_at), f.name_len, f.value_len, kNoCopy};
  }
  st->submitted = true;
  st->progress = DeadlineNow();
  if (body_follows) ArmStallCheck();
  int rv;
  if (body_follows) {
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = ReadData;
    rv = nghttp2_submit_response(session_, st->id, nva, count, &prd);
  } else {
    rv = nghttp2_submit_response(session_, st->id, nva, count, nullptr);
  }
  if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
}

// Streams whose response the client takes nothing of are checked a few times
// per write limit; the timer runs only while some response is under way.
void H2Session::ArmStallCheck() {
  if (stall_armed_ || closed_) return;
  stall_armed_ = true;
  auto period = std::chrono::duration_cast<Clock::duration>(core_->options.write_timeout) / 4;
  stall_timer_.expires_after(std::max<Clock::duration>(period, std::chrono::milliseconds(20)));
  stall_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    self->stall_armed_ = false;
    if (ec || self->closed_) return;
    self->CheckStalls();
  });
}

void H2Session::CheckStalls() {
  auto limit = std::chrono::duration_cast<Clock::duration>(core_->options.write_timeout);
  auto now = Clock::now();
  size_t pending = 0, stalled = 0;
  for (const auto& st : streams_) {
    if (!st->output_pending()) continue;
    ++pending;
    if (now - st->progress < limit) continue;
    ++stalled;
    FailWaiters(*st, "http2: i/o timeout");
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
  if (stalled > 0 && stalled == pending && running_ == 0 && waiting_.empty()) {
    // Nothing on this connection moves: a client that stopped reading, or
    // holds every window shut. It is closed rather than kept at our cost.
    // The resets go out after the GOAWAY; the connection ends once they have.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    graceful_ = true;
  } else if (pending > stalled) {
    ArmStallCheck();
  }
  Flush();
}

void H2Session::ArmWaitTimer(const std::shared_ptr<H2Stream>& st, Duration d) {
  if (!st->wait_timer) st->wait_timer = std::make_unique<asio::steady_timer>(stream_->get_executor());
  st->wait_timer->expires_after(std::chrono::duration_cast<Clock::duration>(d));
  std::weak_ptr<H2Stream> weak = st;
  auto self = shared_from_this();
  st->wait_timer->async_wait([self, weak](const error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || self->closed_ || s->closed) return;
    if (!s->read_waiter && !s->write_waiter) return;
    self->FailWaiters(*s, "http2: i/o timeout");
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    self->Flush();
  });
}

Result<size_t> H2Session::ReadBody(const std::shared_ptr<H2Stream>& st, std::span<char> buf) {
  auto w = std::make_shared<Waiter<Result<size_t>>>();
  auto self = shared_from_this();
  bool posted = core_->Post(stream_->get_executor(), [self, st, buf, w] {
    self->ReadOnLoop(st, buf, [w](Result<size_t> r) { w->Set(std::move(r)); });
  });
  if (!posted) return Fail("http2: server closed");
  return w->Take();
}

void H2Session::ReadOnLoop(const std::shared_ptr<H2Stream>& st, std::span<char> buf, Completion<Result<size_t>> done) {
  size_t avail = st->in.size() - st->in_off;
  if (avail > 0) {
    size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), st->in.data() + st->in_off, n);
    st->in_off += n;
    if (st->in_off == st->in.size()) {
      st->in.clear();
      st->in_off = 0;
    }
    if (!closed_ && !st->closed) {
      st->unconsumed -= n;
      nghttp2_session_consume(session_, st->id, n);
      FlushSoon();  // a reader may be running inside nghttp2's callbacks
    }
    return Complete(done, n);
  }
  if (st->in_eof) return Complete(done, size_t{0});
  if (closed_ || st->closed) return Complete(done, Fail("http2: stream closed"));
  st->read_buf = buf;
  st->read_waiter = std::move(done);
  ArmWaitTimer(st, core_->options.read_timeout);
}

Status H2Session::Send(const std::shared_ptr<H2Stream>& st, std::optional<H2Head> head, std::string data, bool eof,
                       bool wait, uint32_t reset_code, std::shared_ptr<BodySource> source) {
  auto w = wait ? std::make_shared<Waiter<Status>>() : nullptr;
  auto self = shared_from_this();
  auto payload = std::make_shared<std::string>(std::move(data));
  auto h = std::make_shared<std::optional<H2Head>>(std::move(head));
  bool posted = core_->Post(stream_->get_executor(), [self, st, h, payload, eof, w, reset_code, source]() mutable {
    Completion<Status> done;
    if (w) done = [w](Status s) { w->Set(std::move(s)); };
    self->SendOnLoop(st, std::move(*h), std::move(*payload), eof, reset_code, std::move(source), std::move(done));
  });
  if (!posted) return Fail("http2: server closed");
  if (!w) return Ok();
  return w->Take();
}

void H2Session::SendOnLoop(const std::shared_ptr<H2Stream>& st, std::optional<H2Head>&& head, std::string payload,
                           bool eof, uint32_t reset_code, std::shared_ptr<BodySource> source, Completion<Status> done) {
  if (eof) {
    HandlerDone();
    DropInput(st);
  }
  if (closed_ || st->closed) {
    Complete(done, Fail("http2: stream closed"));
    FlushSoon();
    return;
  }
  if (reset_code != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, reset_code);
    FlushSoon();
    return;
  }
  // Bytes after a quiet spell of the handler's: the client's clock starts now.
  if (st->queued() == 0 && !st->source) st->progress = DeadlineNow();
  if (st->out_off == st->out.size()) {
    st->out.swap(payload);
    st->out_off = 0;
  } else {
    st->out += payload;
  }
  GiveBody(std::move(payload));
  if (eof) st->out_eof = true;
  if (source) {
    st->source = std::move(source);
    st->source_left = st->source->Size();
  }
  st->Account();
  if (st->submitted && st->output_pending()) ArmStallCheck();
  if (head) {
    bool body_follows = !(eof && st->queued() == 0 && !st->source);
    SubmitHead(st, std::move(*head), body_follows);
  } else if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  if (done) {
    if (st->queued() <= kLowWater) {
      Complete(done, Ok());
    } else {
      st->write_waiter = std::move(done);
      ArmWaitTimer(st, core_->options.write_timeout);
    }
  }
  FlushSoon();
}

int H2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::allocate_shared<H2Stream>(KeptAllocator<H2Stream>());
  st->id = frame->hd.stream_id;
  // Into the room of the kept request's strings: short ones, and the same
  // for every stream of the connection.
  auto& r = *st->req;
  AssignInPlace(r.proto, "HTTP/2.0");
  AssignInPlace(r.remote_addr, self->info_.remote_addr);
  AssignInPlace(r.local_addr, self->info_.LocalAddr());
  r.tls = self->info_.tls;
  AssignInPlace(r.tls_server_name, self->info_.ServerName());
  AssignInPlace(r.alpn, self->info_.Alpn());
  nghttp2_session_set_stream_user_data(session, st->id, st.get());
  self->heading_ = st.get();
  self->streams_.Add(std::move(st));
  // No other frame may come until the header block ends: it must end within the read limit.
  self->idle_.Set(self->core_->options.read_timeout);
  return 0;
}

int H2Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* st = self->heading_;
  if (!st || st->id != frame->hd.stream_id)
    st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!st || !st->req) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  st->header_bytes += namelen + valuelen + 32;
  if (st->too_large) return 0;
  if (st->header_bytes > self->core_->options.max_header_bytes) {
    st->too_large = true;
    return 0;
  }
  auto& r = *st->req;
  if (!n.empty() && n[0] == ':') {
    // The length tells which one it can be.
    switch (n.size()) {
      case 7:
        if (Is(n, ":method")) AssignInPlace(r.method, v);
        break;
      case 5:
        if (Is(n, ":path")) AssignInPlace(r.target, v);
        break;
      case 10:
        if (Is(n, ":authority")) AssignInPlace(r.host, v);
        break;
      default:
        break;
    }
    return 0;
  }
  if (Is(n, "host") && r.host.empty()) AssignInPlace(r.host, v);
  std::array<char, 64> spelled;
  if (namelen <= spelled.size() && CanonicalFromLower(n, spelled.data()))
    r.headers->AddUnsorted(std::string_view(spelled.data(), namelen), v);
  else
    r.headers->AddUnsorted(n, v);
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_DATA) {
    if (frame->hd.length == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (++self->empty_frames_ > kMaxEmptyFrames) self->Calm();
    } else {
      self->empty_frames_ = 0;
    }
  }
  // The request head just read is the stream whose fields came last: no
  // look-up in nghttp2's stream map for it.
  H2Stream* open =
      self->heading_ && self->heading_->id == id && frame->hd.type == NGHTTP2_HEADERS ? self->heading_ : self->Open(id);
  if (!open) return 0;
  auto st = self->streams_.Get(*open);
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end_stream) st->in_eof = true;
    SealRequestHeader(*st->req->headers);
    if (st->too_large) {
      self->Reject(st, 431, "431 Request Header Fields Too Large");
      self->UpdateIdle();
      return 0;
    }
    auto& r = *st->req;
    if (Is(r.method, "CONNECT")) r.target = r.host;
    if (auto cl = r.headers->GetView("Content-Length"); !cl.empty()) {
      if (int64_t v = LengthValue(cl); v >= 0) r.content_length = v;
    } else if (end_stream) {
      r.content_length = 0;
    }
    // Shutting down, or the process holds all the response bytes it may:
    // the client may retry the stream elsewhere or later.
    if (self->graceful_ || self->core_->OverResponseBudget()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      self->UpdateIdle();
      return 0;
    }
    self->Dispatch(st);
    self->UpdateIdle();
    return 0;
  }
  if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
    st->in_eof = true;
    if (st->read_waiter && st->in_off == st->in.size()) {
      Complete(st->read_waiter, size_t{0});
      if (st->wait_timer) st->wait_timer->cancel();
    }
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!st || st->too_large || st->drop_in) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  if (st->read_waiter && st->in_off == st->in.size()) {
    // A reader is waiting: hand the bytes over directly.
    size_t n = std::min(len, st->read_buf.size());
    std::memcpy(st->read_buf.data(), data, n);
    nghttp2_session_consume(session, id, n);
    st->in.append(reinterpret_cast<const char*>(data) + n, len - n);
    st->unconsumed += len - n;
    Complete(st->read_waiter, n);
    if (st->wait_timer) st->wait_timer->cancel();
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->unconsumed += len;
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* open = self->ending_ && self->ending_id_ == id ? self->ending_ : self->Open(id);
  if (!open) return 0;
  auto st = self->streams_.Take(*open);
  if (self->heading_ == open) self->heading_ = nullptr;
  if (self->ending_ == open) self->ending_ = nullptr;
  if (st->in_eof) self->NoteEnded(id);
  st->closed = true;
  st->source.reset();
  st->view = {};
  GiveBody(std::move(st->out));
  st->out.clear();
  st->out_off = 0;
  st->reserved = 0;
  st->Account();
  self->KeepHead(std::move(st->head));
  st->head = {};
  // Unread request bytes still count against the connection window: give them back.
  if (st->unconsumed) nghttp2_session_consume_connection(session, st->unconsumed);
  st->unconsumed = 0;
  if (st->read_waiter && st->in_eof) {
    Complete(st->read_waiter, size_t{0});
  }
  self->FailWaiters(*st, "http2: stream closed");
  if (!st->dispatched) {
    auto w = std::find(self->waiting_.begin(), self->waiting_.end(), st);
    if (w != self->waiting_.end()) self->waiting_.erase(w);
  }
  self->UpdateIdle();
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  auto now = Clock::now();
  double secs = std::chrono::duration<double>(now - self->reset_refill_).count();
  self->reset_refill_ = now;
  self->reset_tokens_ = std::min(kResetBurst, self->reset_tokens_ + secs * kResetsPerSecond);
  if (--self->reset_tokens_ < 0) self->Calm();
  return 0;
}

ssize_t H2Session::OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (self->pending_out_.size() >= kMaxPendingOut) return NGHTTP2_ERR_WOULDBLOCK;
  self->pending_out_.append(reinterpret_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

// DATA payloads are not copied into nghttp2: ReadData only reserves bytes of
// the stream's queue and SendData moves them, after the frame header, straight
// into the socket buffer.
ssize_t H2Session::ReadData(nghttp2_session*, int32_t, uint8_t*, size_t len, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t avail = st->unreserved();
  if (avail == 0 && st->out_eof && st->source) {
    // Queued bytes first, then the source, one frame's worth at a time.
    if (st->view.empty() && st->source_left != 0) {
      size_t want = st->source_left < 0 ? len : std::min<size_t>(len, static_cast<size_t>(st->source_left));
      auto piece = st->source->Pull(want);
      if (!piece) {
        auto* self = static_cast<H2Session*>(user);
        self->core_->ErrorLog(
            fmt::format("http2: response body from {}: {}", self->info_.remote_addr, piece.error().message()));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream: the body cannot be completed
      }
      if (piece->empty() && st->source_left > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // short body
      st->view = piece->substr(0, want);
      if (st->source_left > 0) st->source_left -= static_cast<int64_t>(st->view.size());
    }
    if (st->view.empty()) {
      st->source.reset();
      st->Account();
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = std::min(len, st->view.size());
    st->view_frame = true;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == st->view.size() && st->source_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (avail == 0) {
    if (st->out_eof && !st->source) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(len, avail);
  st->view_frame = false;
  st->reserved += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->unreserved() == 0 && st->out_eof && !st->source) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Session::SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (self->pending_out_.size() >= kMaxPendingOut) return NGHTTP2_ERR_WOULDBLOCK;
  if (length < kTinyFrame && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      std::min(nghttp2_session_get_stream_remote_window_size(self->session_, st->id),
               nghttp2_session_get_remote_window_size(self->session_)) <= static_cast<int32_t>(length)) {
    if (++self->tiny_frames_ > kMaxTinyFrames) self->Calm();
  } else if (length >= 4 * kTinyFrame && self->tiny_frames_ > 0) {
    --self->tiny_frames_;
  }
  self->pending_out_.append(reinterpret_cast<const char*>(framehd), 9);
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    self->ending_ = st;
    self->ending_id_ = st->id;
  }
  size_t pad = frame->data.padlen;
  if (pad > 0) self->pending_out_.push_back(static_cast<char>(pad - 1));
  st->progress = DeadlineNow();
  if (st->view_frame) {
    self->pending_out_.append(st->view.data(), length);
    if (pad > 1) self->pending_out_.append(pad - 1, '\0');
    st->view.remove_prefix(length);
    if (st->view.empty() && st->source_left == 0) {
      st->source.reset();
      st->Account();
    }
    return 0;
  }
  self->pending_out_.append(st->out.data() + st->out_off, length);
  if (pad > 1) self->pending_out_.append(pad - 1, '\0');
  st->out_off += length;
  st->reserved -= length;
  if (st->out_off == st->out.size()) {
    st->out.clear();
    st->out_off = 0;
  }
  st->Account();
  if (st->write_waiter && st->queued() <= kLowWater) {
    Complete(st->write_waiter, Ok());
    if (st->wait_timer) st->wait_timer->cancel();
  }
  return 0;
}

// ---- response framing ----

bool H2Response::TakeHead(bool final_body, std::optional<H2Head>& out, H2Head&& spare) {
  if (head_sent_) return false;
  head_sent_ = true;
  if (status_ == 0) status_ = 200;
  H2Head& head = out.emplace(std::move(spare));
  head.Reset();
  head.status = status_;
  bool body_allowed = BodyAllowed(status_);
  if (!body_allowed) header_.Del("Content-Length");
  // One pass sizes the head and tells whether the map has the two fields
  // the engine would add (any spelling, as a lookup would find them).
  std::span<const FixedFields::Field> fixed;
  if (fixed_) fixed = fixed_->fields();
  size_t bytes = 0, count = 2 + fixed.size();
  for (const auto& f : fixed) bytes += f.name.size() + f.value.size();
  bool has_length = false, has_date = false;
  for (const auto& [name, values] : header_) {
    for (const auto& v : values) bytes += name.size() + v.size();
    count += values.size();
    if (name.size() == 14)
      has_length = has_length || NamedLike(name, "content-length");
    else if (name.size() == 4)
      has_date = has_date || NamedLike(name, "date");
  }
  // The length and the date the engine adds go into the head alone, not the handler's map.
  std::string length;
  if (body_allowed && final_body && !is_head_ && !has_length) {
    if (!source_)
      length = std::to_string(buf_.size());
    else if (source_->Size() >= 0)
      length = std::to_string(buf_.size() + static_cast<uint64_t>(source_->Size()));
  }
  bool add_date = !has_date;
  static constexpr std::string_view kLength = "content-length", kDate = "date";
  const std::string& date = add_date ? CachedHttpDate() : length;
  bytes += (length.empty() ? 0 : kLength.size() + length.size()) + (add_date ? kDate.size() + date.size() : 0);
  head.fields.reserve(count);
  head.text.resize_and_overwrite(bytes, [&](char* p, size_t) {
    size_t at = 0, next = 0;
    // The fixed fields go in among the map's by name, in place of the map's
    // of their names.
    auto put_fixed = [&](const FixedFields::Field& f) {
      if (!ConnectionSpecific(f.name)) at = head.PutClean(p, at, f.name, f.value);
    };
    for (const auto& [key, values] : header_) {
      std::string_view name = key;
      for (; next < fixed.size() && MapOrderBefore(fixed[next].name, name); ++next) put_fixed(fixed[next]);
      if (next < fixed.size() && fixed[next].name == name) continue;
      if (ConnectionSpecific(name)) continue;
      for (const auto& v : values) at = head.PutClean(p, at, name, v);
    }
    for (; next < fixed.size(); ++next) put_fixed(fixed[next]);
    if (!length.empty()) at = head.Put(p, at, kLength, length);
    if (add_date) at = head.Put(p, at, kDate, date);
    return at;
  });
  return true;
}

std::optional<Result<size_t>> H2Response::CheckWrite(std::string_view data) {
  if (failed_io_) return Result<size_t>(Fail("http2: stream closed"));
  if (source_) return Result<size_t>(Fail("http: body already handed to the server"));
  if (status_ == 0) SetStatus(200);
  if (is_head_ || !BodyAllowed(status_)) return Result<size_t>(data.size());
  if (declared_length_ < 0) declared_length_ = DeclaredLength(header_);
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_)
    return Result<size_t>(Fail("http: wrote more than the declared Content-Length"));
  written_ += static_cast<int64_t>(data.size());
  return std::nullopt;
}

// A piece at a time: one big write must not queue its whole self.
bool H2Response::AppendPiece(std::string_view& data) {
  size_t n = std::min(data.size(), kWriteChunk - std::min(kWriteChunk - 1, buf_.size()));
  RoomForBody(buf_, n);
  buf_.append(data.substr(0, n));
  data.remove_prefix(n);
  return buf_.size() >= kWriteChunk;
}

Status H2Response::HandOver(std::shared_ptr<BodySource> body) {
  if (failed_io_) return Fail("http2: stream closed");
  if (source_) return Fail("http: body already handed to the server");
  if (!body) return Ok();
  if (status_ == 0) SetStatus(200);
  if (!BodyAllowed(status_)) return Ok();
  if (is_head_) {
    // Nothing is sent, but the head tells the length a GET would have.
    if (!head_sent_ && body->Size() >= 0 && !header_.Has("Content-Length"))
      header_.Set("Content-Length", std::to_string(written_ + body->Size()));
    return Ok();
  }
  if (declared_length_ < 0) declared_length_ = DeclaredLength(header_);
  if (declared_length_ >= 0 && body->Size() >= 0 && written_ + body->Size() > declared_length_)
    return Fail("http: wrote more than the declared Content-Length");
  source_ = std::move(body);
  return Ok();
}

H2Response::FinishPlan H2Response::TakeFinish(bool failed, H2Head&& spare) {
  FinishPlan plan;
  if (refused_) {
    plan.reset_code = NGHTTP2_REFUSED_STREAM;
    return plan;
  }
  if (failed || failed_io_) {
    // A handler that threw, or a stream already broken: reset rather than end
    // a response we cannot vouch for.
    plan.reset_code = NGHTTP2_INTERNAL_ERROR;
    return plan;
  }
  bool short_body = declared_length_ >= 0 && written_ < declared_length_ && !is_head_;
  if (source_ && declared_length_ >= 0) {
    // The source owes exactly the rest of the declared length; one of unknown
    // size is cut there (and reset when it ends short).
    int64_t rest = declared_length_ - written_;
    short_body = source_->Size() >= 0 && source_->Size() < rest;
    if (!short_body) source_ = std::make_shared<LimitedSource>(std::move(source_), rest);
  }
  TakeHead(true, plan.head, std::move(spare));
  plan.data.swap(buf_);
  // A short body is reset rather than ended as if it were complete.
  plan.reset_code = short_body ? NGHTTP2_INTERNAL_ERROR : 0;
  plan.source = std::move(source_);
  return plan;
}

// ---- exchange (worker thread) ----

Result<size_t> H2Exchange::Write(std::string_view data) {
  if (auto early = CheckWrite(data)) return std::move(*early);
  size_t total = data.size();
  while (!data.empty()) {
    if (AppendPiece(data)) {
      if (auto st = Flush(); !st) return Fail(st.error());
    }
  }
  return total;
}

Status H2Exchange::Flush() {
  if (failed_io_) return Fail("http2: stream closed");
  std::optional<H2Head> head;
  TakeHead(false, head, H2Head{});
  if (!head && buf_.empty()) return Ok();
  std::string data;
  data.swap(buf_);
  auto st = session_->Send(stream_, std::move(head), std::move(data), false, true);
  if (!st) failed_io_ = true;
  return st;
}

Result<size_t> H2Exchange::Read(std::span<char> buf) {
  if (body_closed_ || body_eof_ || buf.empty()) return size_t{0};
  auto r = session_->ReadBody(stream_, buf);
  if (r && *r == 0) body_eof_ = true;
  return r;
}

void H2Exchange::Finish(bool failed) {
  auto plan = TakeFinish(failed, H2Head{});
  (void)session_->Send(stream_, std::move(plan.head), std::move(plan.data), true, false, plan.reset_code,
                       std::move(plan.source));
}

// ---- exchange (asynchronous handler, I/O thread) ----

asio::any_io_executor H2AsyncExchange::executor() const { return session_->executor(); }

asio::awaitable<Result<size_t>> H2AsyncExchange::Write(std::string_view data) {
  if (auto early = CheckWrite(data)) co_return std::move(*early);
  size_t total = data.size();
  while (!data.empty()) {
    if (AppendPiece(data)) {
      if (auto st = co_await Flush(); !st) co_return Fail(st.error());
    }
  }
  co_return total;
}

std::optional<Result<size_t>> H2AsyncExchange::WriteNow(std::string_view data) {
  if (buf_.size() + data.size() >= kWriteChunk) return std::nullopt;
  if (auto early = CheckWrite(data)) return early;
  RoomForBody(buf_, data.size());
  buf_.append(data);
  return data.size();
}

asio::awaitable<Status> H2AsyncExchange::Flush() {
  if (failed_io_) co_return Fail("http2: stream closed");
  std::optional<H2Head> head;
  if (!head_sent_) TakeHead(false, head, session_->SpareHead());
  if (!head && buf_.empty()) co_return Ok();
  std::string data;
  data.swap(buf_);
  auto st = co_await AwaitCompletion<Status>([&](Completion<Status> done) {
    session_->SendOnLoop(stream_, std::move(head), std::move(data), false, 0, nullptr, std::move(done));
  });
  if (!st) failed_io_ = true;
  co_return st;
}

asio::awaitable<Result<size_t>> H2AsyncExchange::Read(std::span<char> buf) {
  if (body_closed_ || body_eof_ || buf.empty()) co_return size_t{0};
  auto r = co_await AwaitCompletion<Result<size_t>>(
      [&](Completion<Result<size_t>> done) { session_->ReadOnLoop(stream_, buf, std::move(done)); });
  if (r && *r == 0) body_eof_ = true;
  co_return r;
}

void H2AsyncExchange::Finish(bool failed) {
  auto plan = TakeFinish(failed, head_sent_ ? H2Head{} : session_->SpareHead());
  session_->SendOnLoop(stream_, std::move(plan.head), std::move(plan.data), true, plan.reset_code,
                       std::move(plan.source), nullptr);
}

}  // namespace

void StartHttp2(std::shared_ptr<ServerCore> core, std::unique_ptr<TlsStream> stream, ConnInfo info) {
  auto s =
      std::make_shared<H2Session>(std::move(core), std::make_unique<H2Transport>(std::move(stream)), std::move(info));
  s->Start();
}

void StartHttp2(std::shared_ptr<ServerCore> core, std::unique_ptr<Socket> stream, ConnInfo info) {
  auto s =
      std::make_shared<H2Session>(std::move(core), std::make_unique<H2Transport>(std::move(stream)), std::move(info));
  s->Start();
}

}  // namespace tolvu::http
