#include "http/transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "foundation/byte_words.hpp"
#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu::http {
namespace {

constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// A view of bytes kept alive by `owner` (null for bytes that outlive the process' servers).
class ViewSource final : public BodySource {
 public:
  ViewSource(std::shared_ptr<const void> owner, std::string_view bytes, bool owned)
      : owner_(std::move(owner)), bytes_(bytes), owned_(owned) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<std::string_view> Pull(size_t max) override {
    auto out = bytes_.substr(pos_, max);
    pos_ += out.size();
    return out;
  }
  size_t OwnedBytes() const override { return owned_ ? bytes_.size() : 0; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  size_t pos_ = 0;
  bool owned_;
};

constexpr size_t kPieceBytes = 64 * 1024;

class FileSource final : public BodySource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  std::optional<FileRest> File() const override { return FileRest{fd_, off_, size_ - off_}; }
  void Sent(size_t n) override { off_ += static_cast<int64_t>(n); }
  Result<std::string_view> Pull(size_t max) override {
    if (off_ >= size_) return std::string_view();
    size_t want = std::min<size_t>({max, kPieceBytes, static_cast<size_t>(size_ - off_)});
    buf_.resize(std::min(kPieceBytes, static_cast<size_t>(size_)));
    for (;;) {
      ssize_t n = ::pread(fd_, buf_.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read file body", errno));
      // A file that shrank while being sent cannot keep its promised length.
      if (n == 0) return Fail("read file body: file shrank while being sent");
      off_ += n;
      return std::string_view(buf_.data(), static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  int64_t size_;
  int64_t off_ = 0;
  std::string buf_;
};

class GeneratorSource final : public BodySource {
 public:
  GeneratorSource(std::function<Result<size_t>(std::span<char>)> fill, int64_t size)
      : fill_(std::move(fill)), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<std::string_view> Pull(size_t max) override {
    if (done_) return std::string_view();
    buf_.resize(std::min(max, kPieceBytes));
    auto n = fill_(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      done_ = true;
      fill_ = nullptr;
    }
    return std::string_view(buf_.data(), std::min(*n, buf_.size()));
  }

 private:
  std::function<Result<size_t>(std::span<char>)> fill_;
  int64_t size_;
  std::string buf_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<BodySource> SharedBytesBody(std::shared_ptr<const std::string> bytes) {
  std::string_view view = bytes ? std::string_view(*bytes) : std::string_view();
  return std::make_shared<ViewSource>(std::move(bytes), view, false);
}

std::shared_ptr<BodySource> StaticBytesBody(std::string_view bytes) {
  return std::make_shared<ViewSource>(nullptr, bytes, false);
}

std::shared_ptr<BodySource> OwnedBytesBody(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  std::string_view view(*owner);
  return std::make_shared<ViewSource>(std::move(owner), view, true);
}

Result<std::shared_ptr<BodySource>> FileBody(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  return std::shared_ptr<BodySource>(std::make_shared<FileSource>(fd, static_cast<int64_t>(st.st_size)));
}

std::shared_ptr<BodySource> FileDescriptorBody(int fd, int64_t size) { return std::make_shared<FileSource>(fd, size); }

std::shared_ptr<BodySource> GeneratorBody(std::function<Result<size_t>(std::span<char>)> fill, int64_t size) {
  return std::make_shared<GeneratorSource>(std::move(fill), size);
}

Status ResponseWriter::SendBody(std::shared_ptr<BodySource> body) {
  if (!body) return Ok();
  if (body->Size() >= 0 && !header().Has("Content-Length"))
    header().Set("Content-Length", std::to_string(body->Size()));
  for (;;) {
    auto piece = body->Pull(kPieceBytes);
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return Ok();
    auto n = Write(*piece);
    if (!n) return Fail(n.error());
  }
}

namespace {

enum : uint8_t { kNotToken = 0, kLowerLetter, kUpperLetter, kDash, kOtherToken };
constexpr auto kNameClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kTokenChars[c]) t[c] = kOtherToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLowerLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpperLetter;
  t['-'] = kDash;
  return t;
}();

// The exact answer, one table look-up a byte.
bool IsCanonicalBytes(std::string_view name) {
  uint8_t misplaced = kLowerLetter;  // a word starts upper case, goes on lower case
  for (unsigned char c : name) {
    uint8_t k = kNameClasses[c];
    if (k == kNotToken) return true;  // such names are kept unchanged
    if (k == misplaced) return false;
    misplaced = k == kDash ? kLowerLetter : kUpperLetter;
  }
  return true;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that lies in [lo, hi], bytes of 0x80 and
// up left out; exact per byte (no carry crosses into the next byte).
constexpr uint64_t BytesIn(uint64_t w, unsigned char lo, unsigned char hi) {
  uint64_t low7 = w & ~kHighs;
  uint64_t at_least_lo = low7 + (0x80 - lo) * kOnes;
  uint64_t above_hi = low7 + (0x7f - hi) * kOnes;
  return at_least_lo & ~above_hi & ~w & kHighs;
}

// Already in canonical form: looked up as it is, without a copy. Every field
// set and every field of a request passes here, so eight bytes are looked at
// at once: a letter in the wrong case sends the name to the exact test, which
// also knows a name kept as written (not a token).
bool IsCanonical(std::string_view name) {
  const size_t n = name.size();
  const char* bytes = name.data();
  uint64_t word_start = 0x80;  // the high bit of the byte where a word starts
  // A letter in the wrong case somewhere in the word: false. Where the next
  // word's first byte starts a word (a dash ends this one): word_start.
  auto misplaced = [&word_start](uint64_t w) {
    uint64_t dashes = BytesIn(w, '-', '-');
    uint64_t starts = (dashes << 8) | word_start;
    word_start = (dashes >> 56) & 0x80;
    return ((BytesIn(w, 'a', 'z') & starts) | (BytesIn(w, 'A', 'Z') & ~starts)) != 0;
  };
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + at, 8);
    if (misplaced(w)) return IsCanonicalBytes(name);
  }
  if (size_t rest = n - at) {
    // The last bytes in the word's low end, zeros (no letters) above them:
    // read over what was seen when the name is that long, in two overlapping
    // reads when it is four bytes or more, byte by byte when shorter.
    uint64_t w = 0;
    if (n >= 8) {
      std::memcpy(&w, bytes + n - 8, 8);
      w >>= (8 - rest) * 8;
    } else if (n >= 4) {
      uint32_t first, last;
      std::memcpy(&first, bytes, 4);
      std::memcpy(&last, bytes + n - 4, 4);
      w = first | (static_cast<uint64_t>(last) << (8 * (n - 4)));
    } else {
      for (size_t i = 0; i < rest; ++i) w |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    if (misplaced(w)) return IsCanonicalBytes(name);
  }
  return true;
}

}  // namespace

namespace {

// A token name in canonical spelling: upper case at the start and after each
// '-', lower case elsewhere.
void CanonicalCaseInPlace(std::string& name) {
  bool upper = true;
  for (auto& ch : name) {
    if (upper && ch >= 'a' && ch <= 'z')
      ch = static_cast<char>(ch - 32);
    else if (!upper && ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch + 32);
    upper = ch == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char ch : name)
    if (!IsTokenChar(static_cast<unsigned char>(ch))) return out;
  CanonicalCaseInPlace(out);
  return out;
}

namespace {

constexpr auto kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

// Equal ignoring ASCII case; both of one length.
bool FoldEqual(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

bool IsToken(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Up to this many fields a lookup scans them all, which beats a binary
// search there and needs no canonical copy of the name asked for.
constexpr size_t kScanFields = 16;
// The longest value whose room a recycled field keeps.
constexpr size_t kKeptValue = 256;
// The field arrays' room a recycled map keeps at most.
constexpr size_t kKeptFieldRoom = 4 * kScanFields;
// Room made at the first field: most messages never need more.
constexpr size_t kFirstRoom = 8;

bool NameBefore(const Header::Field& f, std::string_view name) { return f.first < name; }

}  // namespace

namespace {

// A map past the scanned size, by binary search for the canonical name: kept
// out of line, so the scan that nearly every lookup takes carries none of it.
[[gnu::noinline]] size_t FindSorted(const Header::Fields& fields, std::string_view name) {
  std::string canonical;
  std::string_view key = name;
  if (!IsCanonical(name)) {
    canonical = CanonicalHeaderKey(name);
    key = canonical;
  }
  auto it = std::lower_bound(fields.begin(), fields.end(), key, NameBefore);
  return it != fields.end() && it->first == key ? static_cast<size_t>(it - fields.begin()) : SIZE_MAX;
}

}  // namespace

// Stored names are canonical, and a token name's canonical form is the same
// for every spelling, so spellings that differ only in case meet; a name
// that is not a token is stored as written and found only as written.
size_t Header::IndexOf(std::string_view name) const {
  static_assert(kNone == SIZE_MAX);
  if (fields_.size() > kScanFields) return FindSorted(fields_, name);
  size_t folded = kNone;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& key = fields_[i].first;
    if (key.size() != name.size()) continue;
    if (SameText(key, name)) return i;
    if (folded == kNone && FoldEqual(key, name)) folded = i;
  }
  return folded != kNone && IsToken(name) ? folded : kNone;
}

void Header::ReserveFirst() {
  if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
}

HeaderValues& Header::At(std::string_view name) {
  // A canonical name past the last one is new (a token name's every spelling
  // has that one canonical form): answers set their fields in name order, so
  // most settings append here without a search.
  bool canonical = IsCanonical(name);
  if (canonical && (fields_.empty() || std::string_view(fields_.back().first) < name)) {
    ReserveFirst();
    return fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple()).second;
  }
  if (size_t i = IndexOf(name); i != kNone) return fields_[i].second;
  std::string key = canonical ? std::string(name) : CanonicalHeaderKey(name);
  ReserveFirst();
  // Copies of a sorted header (a request passed on) arrive in order: no search.
  if (fields_.empty() || fields_.back().first < key)
    return fields_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple())
        .second;
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key, NameBefore);
  return fields_.emplace(at, std::move(key), HeaderValues())->second;
}

HeaderValues& Header::At(FieldName field) {
  std::string_view name = field.view();
  if (fields_.empty() || std::string_view(fields_.back().first) < name) {
    ReserveFirst();
    return fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple()).second;
  }
  if (size_t i = IndexOf(name); i != kNone) return fields_[i].second;
  auto at = std::lower_bound(fields_.begin(), fields_.end(), name, NameBefore);
  return fields_.emplace(at, std::string(name), HeaderValues())->second;
}

HeaderValues& Header::At(std::string&& name) {
  bool canonical = IsCanonical(name);
  if (canonical && (fields_.empty() || fields_.back().first < name)) {
    ReserveFirst();
    return fields_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple())
        .second;
  }
  if (size_t i = IndexOf(name); i != kNone) return fields_[i].second;
  if (!canonical) name = CanonicalHeaderKey(name);
  ReserveFirst();
  auto at = fields_.empty() || fields_.back().first < name
                ? fields_.end()
                : std::lower_bound(fields_.begin(), fields_.end(), name, NameBefore);
  return fields_.emplace(at, std::move(name), HeaderValues())->second;
}

std::string Header::Get(std::string_view name) const { return std::string(GetView(name)); }

std::string_view Header::GetView(std::string_view name) const {
  auto v = Values(name);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

const HeaderValues* Header::Values(std::string_view name) const {
  size_t i = IndexOf(name);
  return i == kNone ? nullptr : &fields_[i].second;
}

bool Header::Has(std::string_view name) const { return IndexOf(name) != kNone; }

namespace {

// A value set again goes into the room the field has.
void SetOne(HeaderValues& v, std::string_view value) {
  if (v.empty()) {
    v.emplace_back(value);
    return;
  }
  AssignInPlace(v.front(), value);
  v.erase(v.begin() + 1, v.end());
}

}  // namespace

void Header::Set(std::string_view name, std::string value) {
  auto& v = At(name);
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) { At(name).push_back(std::move(value)); }

void Header::Set(std::string_view name, std::string_view value) { SetOne(At(name), value); }

void Header::Add(std::string_view name, std::string_view value) { At(name).emplace_back(value); }

void Header::Set(FieldName name, std::string_view value) { SetOne(At(name), value); }

void Header::Set(FieldName name, std::string value) {
  auto& v = At(name);
  v.clear();
  v.push_back(std::move(value));
}

FixedFields::FixedFields(std::vector<std::pair<FieldName, std::string>> fields) : given_(std::move(fields)) {
  std::sort(given_.begin(), given_.end(), [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  size_t size = 0;
  for (size_t i = 0; i < given_.size(); ++i) {
    std::string_view name = given_[i].first.view();
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" || name == "Date")
      throw std::invalid_argument("a fixed field the engines frame themselves");
    if (i > 0 && given_[i - 1].first.view() == name) throw std::invalid_argument("a fixed field given twice");
    size += name.size() + given_[i].second.size() + 4;
  }
  lines_.reserve(size);
  for (const auto& [name, value] : given_) {
    lines_.append(name.view()).append(": ");
    size_t at = lines_.size();
    lines_.append(value);
    // Header values never carry line breaks onto the wire.
    std::replace_if(
        lines_.begin() + static_cast<std::ptrdiff_t>(at), lines_.end(), [](char c) { return c == '\r' || c == '\n'; },
        ' ');
    lines_.append("\r\n");
  }
  size_t at = 0;
  for (const auto& [name, value] : given_) {
    size_t n = name.view().size() + value.size() + 4;
    fields_.push_back({name.view(), value, std::string_view(lines_).substr(at, n)});
    at += n;
  }
  size_t cl = 0, date = 0;  // where the runs end
  for (const Field& f : fields_) {
    if (f.name < "Content-Length") cl += f.line.size();
    if (f.name < "Date") date += f.line.size();
  }
  std::string_view all = lines_;
  runs_ = {all.substr(0, cl), all.substr(cl, date - cl), all.substr(date)};
}

void FixedFields::SetInto(Header& h) const {
  for (const auto& [name, value] : given_) h.Set(name, std::string_view(value));
}

bool FixedFields::Covers(const FixedFields& o) const {
  return std::ranges::all_of(o.fields_, [this](const Field& f) {
    return std::ranges::any_of(fields_, [&](const Field& mine) { return mine.name == f.name; });
  });
}

void Header::Del(std::string_view name) {
  if (size_t i = IndexOf(name); i != kNone) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
}

// A new last field named `name`, built in place (no temporary moved in).
Header::Field& Header::AppendField(std::string_view name) { return AppendField(name, IsCanonical(name)); }

Header::Field& Header::AppendField(std::string_view name, bool canonical) {
  ReserveFirst();
  if (canonical)
    return fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
  return fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(CanonicalHeaderKey(name)),
                              std::forward_as_tuple());
}

void Header::AddUnsorted(std::string_view name, std::string value) {
  AppendField(name).second.push_back(std::move(value));
}

Header::Field& Header::AppendWithValue(std::string_view value) {
  ReserveFirst();
  auto& f = fields_.emplace_back();
  if (spare_.empty()) {
    f.second.emplace_back(value);
    return f;
  }
  // Of a spare only the heap room is worth taking over: a short string is
  // made afresh for less than a move costs, and the pair is not moved whole.
  static constexpr size_t kShortRoom = std::string().capacity();
  Field& spare = spare_.back();
  if (!spare.second.empty() && spare.second.front().capacity() > kShortRoom)
    AssignInPlace(f.second.emplace_back(std::move(spare.second.front())), value);
  else
    f.second.emplace_back(value);
  if (spare.first.capacity() > kShortRoom) f.first = std::move(spare.first);
  spare_.pop_back();
  return f;
}

void Header::AddUnsorted(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    AppendField(name).second.emplace_back(value);
    return;
  }
  auto& f = AppendWithValue(value);
  if (IsCanonical(name))
    AssignInPlace(f.first, name);
  else
    f.first = CanonicalHeaderKey(name);
}

void Header::AddInOrder(std::string_view name, std::string_view value, bool canonical) {
  // Token names of one length that differ only in case have one canonical
  // spelling: the same field.
  if (!fields_.empty()) {
    auto& last = fields_.back();
    if (last.first.size() == name.size() && FoldEqual(last.first, name)) {
      last.second.emplace_back(value);
      return;
    }
  }
  if (spare_.empty()) {
    auto& f = AppendField(name, canonical);
    f.second.emplace_back(value);
    return;
  }
  auto& f = AppendWithValue(value);
  AssignInPlace(f.first, name);
  if (!canonical) CanonicalCaseInPlace(f.first);
}

void Header::FillInOrder(std::span<const OrderedField> in) {
  if (!fields_.empty()) {
    for (const OrderedField& f : in) AddInOrder(f.name, f.value, f.canonical);
    return;
  }
  fields_.swap(spare_);
  size_t used = 0;
  for (const OrderedField& f : in) {
    if (used > 0) {
      Field& last = fields_[used - 1];
      if (last.first.size() == f.name.size() && FoldEqual(last.first, f.name)) {
        last.second.emplace_back(f.value);
        continue;
      }
    }
    if (used == fields_.size()) {
      ReserveFirst();
      Field& added =
          fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(f.name), std::forward_as_tuple());
      if (!f.canonical) CanonicalCaseInPlace(added.first);
      added.second.emplace_back(f.value);
    } else {
      // A token name's canonical spelling follows from its letters alone:
      // a slot's name (canonical) equal to it but for case is its spelling.
      Field& slot = fields_[used];
      std::string_view had = slot.first;
      bool same = had.size() == f.name.size() && (f.canonical ? SameText(had, f.name) : FoldEqual(had, f.name));
      if (!same) {
        AssignInPlace(slot.first, f.name);
        if (!f.canonical) CanonicalCaseInPlace(slot.first);
      }
      if (slot.second.size() == 1) {
        AssignInPlace(slot.second.front(), f.value);
      } else {
        slot.second.clear();
        slot.second.emplace_back(f.value);
      }
    }
    ++used;
  }
  // Spares the message did not need stay spares.
  for (size_t i = used; i < fields_.size(); ++i) spare_.push_back(std::move(fields_[i]));
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(used), fields_.end());
}

void Header::Recycle() {
  // The fields become the spares as they lie, none moved; spares the last
  // message left unused go.
  fields_.swap(spare_);
  fields_.clear();
  // As many as a lookup scans: a map that once took a huge head keeps no more.
  if (spare_.size() > kScanFields) spare_.erase(spare_.begin() + kScanFields, spare_.end());
  // Nor the room of a long value (a large cookie), nor of several values:
  // past this it allocates anew. A field left without values (a forwarded
  // answer's Connection) holds no room and stays, so the fields after it
  // need not move up.
  std::erase_if(spare_, [](const Field& f) {
    return f.second.size() > 1 || (!f.second.empty() && f.second.front().capacity() > kKeptValue);
  });
  if (spare_.capacity() > kKeptFieldRoom)
    Fields(std::make_move_iterator(spare_.begin()), std::make_move_iterator(spare_.end())).swap(spare_);
  if (fields_.capacity() > kKeptFieldRoom) Fields().swap(fields_);
}

void Header::Seal() {
  if (fields_.size() < 2) return;
  // Stable, so repeated names keep their values in arrival order. A few
  // fields sort in place; std::stable_sort would take a buffer from the heap.
  if (fields_.size() <= kScanFields) {
    // Each field out of place is moved once to a side slot and back, and
    // the ones it passes shift up a place, rather than swapped step by step.
    for (size_t i = 1; i < fields_.size(); ++i) {
      if (!(fields_[i].first < fields_[i - 1].first)) continue;
      Field f = std::move(fields_[i]);
      size_t j = i;
      for (; j > 0 && f.first < fields_[j - 1].first; --j) fields_[j] = std::move(fields_[j - 1]);
      fields_[j] = std::move(f);
    }
  } else {
    std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  }
  size_t out = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (out > 0 && fields_[out - 1].first == fields_[i].first) {
      auto& into = fields_[out - 1].second;
      for (auto& v : fields_[i].second) into.push_back(std::move(v));
    } else {
      if (out != i) fields_[out] = std::move(fields_[i]);
      ++out;
    }
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(out), fields_.end());
}

Result<size_t> StringBodyReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tolvu::http
