/*
 * Reads typed values out of a cache value's variant, estimates its size, and converts it to and
 * from a tagged Json object. Custom objects rely on a process-wide codec registry behind a
 * reader-writer lock. Decoding an object does not consult that registry: the encoded Json goes
 * into a holder, which looks up a codec by type and decodes on the first matching Find. A codec
 * may therefore be registered after values of its type were loaded.
 */
#include "store/cache_value.hpp"

#include <cmath>
#include <limits>
#include <shared_mutex>
#include <vector>

namespace tolvu::store {
namespace cachedetail {
namespace {

struct Registry {
  std::shared_mutex mu;
  // Few types, looked up often: linear scans over a small vector beat maps here.
  std::vector<std::unique_ptr<TypeCodec>> codecs;
};

// Built on first use, so codecs can be registered from static initialisers in other source files,
// whatever order those run in.
Registry& GetRegistry() {
  static Registry r;
  return r;
}

}  // namespace

// A codec that shares either its type or its name with an earlier one is dropped silently, which
// leaves at most one match for both lookups.
void RegisterCodec(TypeCodec codec) {
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  for (auto& c : r.codecs) {
    // The first registration stays: its codec may be in use by other threads.
    if (c->type == codec.type || c->name == codec.name) return;
  }
  // Each codec has its own heap allocation: when the vector grows, only the owning pointers move
  // and addresses already handed out stay good.
  r.codecs.push_back(std::make_unique<TypeCodec>(std::move(codec)));
}

// Codecs are never removed, so the pointers stay valid after the lock is released.
const TypeCodec* CodecByType(std::type_index type) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  for (auto& c : r.codecs)
    if (c->type == type) return c.get();
  return nullptr;
}

const TypeCodec* CodecByName(std::string_view name) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  for (auto& c : r.codecs)
    if (c->name == name) return c.get();
  return nullptr;
}

namespace {

// Keeps an object in encoded form under its type name. Encode returns that same Json, so a value
// whose type has no codec here can still be measured and saved again unchanged.
class EncodedObject final : public CacheObject {
 public:
  EncodedObject(std::string name, Json encoded) : name_(std::move(name)), encoded_(std::move(encoded)) {}

  // Decodes on demand and keeps the result, which this object owns, so the pointer lives as long
  // as the object does. The first successful decode fixes the type, and other types then get null.
  // A failure is not remembered: a call made before the codec is registered returns null, and a
  // later one can succeed.
  const void* Find(std::type_index type) const override {
    // Held through the decode so that concurrent first callers share one result. The mutex is not
    // recursive, so a codec's decode must not call Find on this same object.
    std::lock_guard lock(mu_);
    if (decoded_) return decoded_type_ == type ? decoded_.get() : nullptr;
    const TypeCodec* c = CodecByType(type);
    // The name must match too, or the Json would be handed to a decoder for another type.
    if (!c || c->name != name_) return nullptr;
    auto r = c->decode(encoded_);
    if (!r) return nullptr;
    decoded_ = std::move(*r);
    decoded_type_ = type;
    return decoded_.get();
  }
  std::string TypeName() const override { return name_; }
  Result<Json> Encode() const override { return encoded_; }
  int64_t EstimatedSize() const override { return static_cast<int64_t>(encoded_.dump().size()); }

 private:
  std::string name_;
  Json encoded_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const void> decoded_;
  mutable std::type_index decoded_type_ = typeid(void);
};

}  // namespace

std::shared_ptr<const CacheObject> MakeEncodedObject(std::string type_name, Json encoded) {
  return std::make_shared<const EncodedObject>(std::move(type_name), std::move(encoded));
}

}  // namespace cachedetail

std::optional<bool> CacheValue::AsBool() const {
  if (const bool* b = std::get_if<1>(&payload_)) return *b;
  return std::nullopt;
}

// Converts between the integer kinds only when the value fits: an unsigned 2^63 yields nullopt,
// where AsNumber wraps it to the lowest int64_t.
std::optional<int64_t> CacheValue::AsInt() const {
  if (const int64_t* i = std::get_if<2>(&payload_)) return *i;
  if (const uint64_t* u = std::get_if<3>(&payload_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> CacheValue::AsUint() const {
  if (const uint64_t* u = std::get_if<3>(&payload_)) return *u;
  if (const int64_t* i = std::get_if<2>(&payload_)) {
    if (*i >= 0) return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may round: 2^53 + 1 becomes 2^53.
std::optional<double> CacheValue::AsDouble() const {
  switch (payload_.index()) {
    case 2:
      return static_cast<double>(std::get<2>(payload_));
    case 3:
      return static_cast<double>(std::get<3>(payload_));
    case 4:
      return std::get<4>(payload_);
    default:
      return std::nullopt;
  }
}

// Lenient counterpart of AsInt that accepts every numeric kind. Fractions are cut toward zero, so
// -2.7 gives -2.
std::optional<int64_t> CacheValue::AsNumber() const {
  switch (payload_.index()) {
    case 2:
      return std::get<2>(payload_);
    case 3:
      return static_cast<int64_t>(std::get<3>(payload_));  // wraps like a two's-complement conversion
    case 4: {
      double d = std::trunc(std::get<4>(payload_));
      // NaN fails both range comparisons below and would reach the cast, which is undefined for
      // it.
      if (std::isnan(d)) return 0;
      // Out-of-range floats saturate instead of invoking undefined behaviour.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

const std::string* CacheValue::AsText() const {
  const auto* p = std::get_if<5>(&payload_);
  return p && *p ? p->get() : nullptr;
}

const std::string* CacheValue::AsBytes() const {
  const auto* p = std::get_if<6>(&payload_);
  return p && *p ? p->get() : nullptr;
}

// Shares ownership, so the bytes can outlive this value, unlike the borrowed pointer from AsBytes.
std::shared_ptr<const std::string> CacheValue::BytesPtr() const {
  const auto* p = std::get_if<6>(&payload_);
  return p ? *p : nullptr;
}

const Json* CacheValue::AsJson() const {
  const auto* p = std::get_if<7>(&payload_);
  return p && *p ? p->get() : nullptr;
}

const CacheObject* CacheValue::AsObject() const {
  const auto* p = std::get_if<8>(&payload_);
  return p && *p ? p->get() : nullptr;
}

namespace {

constexpr int64_t kEntryOverhead = 256;

// A shallow estimate that never descends into containers: an array of three long strings counts as
// 3 * 64 = 192, whatever the strings hold.
int64_t JsonSize(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 0;
    case Json::value_t::boolean:
      return 1;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 8;
    case Json::value_t::string:
      return static_cast<int64_t>(j.get_ref<const std::string&>().size());
    case Json::value_t::binary:
      return static_cast<int64_t>(j.get_binary().size());
    case Json::value_t::array:
      return 64 * static_cast<int64_t>(j.size());
    case Json::value_t::object:
      return 256 * static_cast<int64_t>(j.size());
  }
  return 0;
}

}  // namespace

// The fixed overhead is added for every kind, so a five-byte text counts as 256 + 5 = 261.
int64_t EstimateCacheValueSize(const CacheValue& v) {
  using K = CacheValue::Kind;
  switch (v.kind()) {
    case K::kNone:
      return kEntryOverhead;
    case K::kBool:
      return kEntryOverhead + 1;
    case K::kInt:
    case K::kUint:
    case K::kDouble:
      return kEntryOverhead + 8;
    case K::kText:
      return kEntryOverhead + static_cast<int64_t>(v.AsText()->size());
    case K::kBytes:
      return kEntryOverhead + static_cast<int64_t>(v.AsBytes()->size());
    case K::kJson:
      return kEntryOverhead + JsonSize(*v.AsJson());
    case K::kObject: {
      const CacheObject* o = v.AsObject();
      return kEntryOverhead + (o ? o->EstimatedSize() : 0);
    }
  }
  return kEntryOverhead;
}

// Writes the kind under "t", the payload under "v" and, for objects, the type name under "type".
// DecodeCacheValue matches the same tags, so both must change together, and snapshots already on
// disk carry the old ones.
Result<Json> EncodeCacheValue(const CacheValue& v) {
  using K = CacheValue::Kind;
  Json out = Json::object();
  switch (v.kind()) {
    case K::kNone:
      out["t"] = "none";
      break;
    case K::kBool:
      out["t"] = "bool";
      out["v"] = *v.AsBool();
      break;
    case K::kInt:
      out["t"] = "int";
      out["v"] = *v.AsInt();
      break;
    case K::kUint:
      out["t"] = "uint";
      out["v"] = *v.AsUint();
      break;
    case K::kDouble:
      out["t"] = "float";
      out["v"] = *v.AsDouble();
      break;
    case K::kText:
      out["t"] = "text";
      out["v"] = *v.AsText();
      break;
    case K::kBytes: {
      const std::string& b = *v.AsBytes();
      out["t"] = "bytes";
      // Stored as binary rather than a string, since the decoder accepts nothing else for this
      // tag.
      out["v"] = Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
      break;
    }
    case K::kJson:
      out["t"] = "json";
      out["v"] = *v.AsJson();
      break;
    case K::kObject: {
      const CacheObject* o = v.AsObject();
      if (!o) return Fail("cache value holds an empty object");
      std::string name = o->TypeName();
      if (name.empty()) return Fail("cache value of an unregistered type cannot be encoded");
      auto enc = o->Encode();
      if (!enc) return std::unexpected(enc.error());
      out["t"] = "object";
      out["type"] = std::move(name);
      out["v"] = std::move(*enc);
      break;
    }
  }
  return out;
}

// Missing fields and wrong Json types throw inside the try block and come back as an error, which
// lets the snapshot loader drop one entry and carry on.
Result<CacheValue> DecodeCacheValue(const Json& j) {
  try {
    const std::string& t = j.at("t").get_ref<const std::string&>();
    // Returns before "v" is looked up, because the encoder writes none for this kind.
    if (t == "none") return CacheValue();
    const Json& v = j.at("v");
    if (t == "bool") return CacheValue::Bool(v.get<bool>());
    if (t == "int") {
      // Also true for unsigned Json numbers, which matters because MessagePack may bring a stored
      // 5 back as unsigned.
      if (!v.is_number_integer()) return Fail("cache value: int is not an integer");
      return CacheValue::Int(v.get<int64_t>());
    }
    if (t == "uint") {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        return Fail("cache value: uint is not an unsigned integer");
      return CacheValue::Uint(v.get<uint64_t>());
    }
    if (t == "float") {
      if (!v.is_number()) return Fail("cache value: float is not a number");
      return CacheValue::Double(v.get<double>());
    }
    if (t == "text") return CacheValue::Text(v.get<std::string>());
    if (t == "bytes") {
      if (!v.is_binary()) return Fail("cache value: bytes are not binary");
      const auto& b = v.get_binary();
      return CacheValue::Binary(std::string(b.begin(), b.end()));
    }
    if (t == "json") return CacheValue::FromJson(v);
    if (t == "object") {
      std::string name = j.at("type").get<std::string>();
      if (name.empty()) return Fail("cache value: object without a type name");
      return CacheValue::FromHolder(cachedetail::MakeEncodedObject(std::move(name), v));
    }
    return Failf("cache value: unknown kind \"{}\"", t);
  } catch (const std::exception& e) {
    return Failf("cache value: {}", e.what());
  }
}

}  // namespace tolvu::store
