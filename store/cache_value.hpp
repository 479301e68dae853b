#pragma once
// CacheValue: what the cache holds under a key.
//
// A value is one of
//   none                     (a streamed value kept as a file has no in-memory value)
//   bool, int64, uint64, double
//   text                     (std::string, UTF-8 by convention)
//   bytes                    (std::string used as a byte buffer: response bodies, packets)
//   Json                     (lists and maps of anything JSON can say)
//   object                   (any C++ type T, shared and immutable: records, samples, answers)
//
// Values are immutable and cheap to copy: texts, bytes, Json and objects are
// held through shared pointers, so a Get hands out a reference-counted view,
// never a copy of the payload.
//
// Callers test the kind they expect and treat anything else as absent:
//
//   cache.Set("metrics:node:samples:1", CacheValue::Object(sample), ttl);
//   if (auto v = cache.Get(key)) {
//     if (auto s = v->As<ServerMetric>()) { ... *s ... }
//   }
//   cache.Set("pbody:" + key, CacheValue::Binary(std::move(body)), ttl);
//   if (auto v = cache.Get(key); v && v->AsBytes()) { ... *v->AsBytes() ... }
//
// Objects reach the disk tier and the snapshot only when their type is
// registered once with a stable name and a JSON codec:
//
//   RegisterCacheType<ServerMetric>("ServerMetric");          // uses to_json/from_json
//   RegisterCacheType<Answer>("dns.Answer", encode, decode);  // explicit codec
//
// A stored value never changes. State that callers update in place (a rate
// limiter's bucket) goes into an object that carries its own synchronisation,
// or is kept as a counter with Cache::Increment.
//
// Objects of unregistered types live in memory only: they are never spilled
// and are left out of the snapshot. An object read back from a file before its
// type was registered (the cache starts before the plugins) keeps its encoded
// form and is decoded on the first As<T>() after registration.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tolvu::store {

// Type-erased holder of one object value.
class CacheObject {
 public:
  virtual ~CacheObject() = default;
  // Pointer to the held T when the object is (or decodes to) that type, else null.
  // The pointer lives as long as this holder.
  virtual const void* Find(std::type_index type) const = 0;
  // Registered name of the type; empty when the type is not registered.
  virtual std::string TypeName() const = 0;
  // Encoded form for files; an error when the type has no codec.
  virtual Result<Json> Encode() const = 0;
  // Bytes counted for the value in the memory usage (without the fixed overhead).
  virtual int64_t EstimatedSize() const = 0;
};

namespace cachedetail {

struct TypeCodec {
  std::string name;
  std::type_index type = typeid(void);
  std::function<Result<Json>(const void*)> encode;
  // Decodes into a freshly allocated T, returned type-erased.
  std::function<Result<std::shared_ptr<const void>>(const Json&)> decode;
};

void RegisterCodec(TypeCodec codec);
const TypeCodec* CodecByType(std::type_index type);
const TypeCodec* CodecByName(std::string_view name);

template <typename T>
class TypedObject final : public CacheObject {
 public:
  TypedObject(std::shared_ptr<const T> v, int64_t size_hint) : value_(std::move(v)), size_hint_(size_hint) {}
  const void* Find(std::type_index type) const override {
    return type == std::type_index(typeid(T)) ? static_cast<const void*>(value_.get()) : nullptr;
  }
  std::string TypeName() const override {
    const TypeCodec* c = CodecByType(typeid(T));
    return c ? c->name : std::string();
  }
  Result<Json> Encode() const override {
    const TypeCodec* c = CodecByType(typeid(T));
    if (!c) return Failf("cache value of type {} has no registered codec", typeid(T).name());
    return c->encode(value_.get());
  }
  int64_t EstimatedSize() const override {
    if (size_hint_ >= 0) return size_hint_;
    // The printed form of a registered type is its JSON text.
    if (auto j = Encode()) return static_cast<int64_t>(j->dump().size());
    return static_cast<int64_t>(sizeof(T));
  }

 private:
  std::shared_ptr<const T> value_;
  int64_t size_hint_;
};

// An object read back from a file: its type name and encoded form; decoded on demand.
std::shared_ptr<const CacheObject> MakeEncodedObject(std::string type_name, Json encoded);

}  // namespace cachedetail

class CacheValue {
 public:
  enum class Kind { kNone, kBool, kInt, kUint, kDouble, kText, kBytes, kJson, kObject };

  CacheValue() = default;

  static CacheValue Bool(bool v) { return CacheValue(Payload(std::in_place_index<1>, v)); }
  static CacheValue Int(int64_t v) { return CacheValue(Payload(std::in_place_index<2>, v)); }
  static CacheValue Uint(uint64_t v) { return CacheValue(Payload(std::in_place_index<3>, v)); }
  static CacheValue Double(double v) { return CacheValue(Payload(std::in_place_index<4>, v)); }
  static CacheValue Text(std::string v) {
    return CacheValue(Payload(std::in_place_index<5>, std::make_shared<const std::string>(std::move(v))));
  }
  // Bytes are kept in a std::string buffer; they are a different kind from text.
  static CacheValue Binary(std::string v) {
    return CacheValue(Payload(std::in_place_index<6>, std::make_shared<const std::string>(std::move(v))));
  }
  static CacheValue Binary(std::shared_ptr<const std::string> v) {
    return CacheValue(Payload(std::in_place_index<6>, std::move(v)));
  }
  static CacheValue FromJson(Json v) {
    return CacheValue(Payload(std::in_place_index<7>, std::make_shared<const Json>(std::move(v))));
  }
  // Any C++ value. size_hint (bytes) replaces the estimate when given (>= 0).
  template <typename T>
  static CacheValue Object(T value, int64_t size_hint = -1) {
    return Object(std::make_shared<const std::decay_t<T>>(std::move(value)), size_hint);
  }
  template <typename T>
  static CacheValue Object(std::shared_ptr<const T> value, int64_t size_hint = -1) {
    std::shared_ptr<const CacheObject> holder =
        std::make_shared<const cachedetail::TypedObject<T>>(std::move(value), size_hint);
    return CacheValue(Payload(std::in_place_index<8>, std::move(holder)));
  }
  static CacheValue FromHolder(std::shared_ptr<const CacheObject> holder) {
    return CacheValue(Payload(std::in_place_index<8>, std::move(holder)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool IsNone() const { return payload_.index() == 0; }

  std::optional<bool> AsBool() const;
  // Signed integers, and unsigned ones that fit.
  std::optional<int64_t> AsInt() const;
  std::optional<uint64_t> AsUint() const;
  // Any number (integers converted).
  std::optional<double> AsDouble() const;
  // Any number as a signed 64-bit integer, a floating-point value truncated toward zero.
  std::optional<int64_t> AsNumber() const;
  const std::string* AsText() const;
  const std::string* AsBytes() const;
  std::shared_ptr<const std::string> BytesPtr() const;
  const Json* AsJson() const;
  const CacheObject* AsObject() const;

  // The object as T when it holds (or decodes to) a T; shares ownership with this value.
  template <typename T>
  std::shared_ptr<const T> As() const {
    const auto* h = std::get_if<8>(&payload_);
    if (!h || !*h) return nullptr;
    const void* p = (*h)->Find(typeid(T));
    if (!p) return nullptr;
    return std::shared_ptr<const T>(*h, static_cast<const T*>(p));
  }

 private:
  using Payload =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::shared_ptr<const std::string>,
                   std::shared_ptr<const std::string>, std::shared_ptr<const Json>, std::shared_ptr<const CacheObject>>;
  explicit CacheValue(Payload p) : payload_(std::move(p)) {}

  Payload payload_;
};

// Registers T under a stable name with a JSON codec, so its values can be
// spilled to disk and kept in the snapshot. Call once per type at start-up;
// a later registration of the same type or name is ignored.
template <typename T>
void RegisterCacheType(std::string name, std::function<Json(const T&)> encode,
                       std::function<Result<T>(const Json&)> decode) {
  cachedetail::TypeCodec c;
  c.name = std::move(name);
  c.type = typeid(T);
  c.encode = [encode = std::move(encode)](const void* p) -> Result<Json> {
    try {
      return encode(*static_cast<const T*>(p));
    } catch (const std::exception& e) {
      return Failf("failed to encode cache value: {}", e.what());
    }
  };
  c.decode = [decode = std::move(decode)](const Json& j) -> Result<std::shared_ptr<const void>> {
    Result<T> r = [&]() -> Result<T> {
      try {
        return decode(j);
      } catch (const std::exception& e) {
        return Failf("failed to decode cache value: {}", e.what());
      }
    }();
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*r)));
  };
  cachedetail::RegisterCodec(std::move(c));
}

// The same with nlohmann's to_json/from_json for T.
template <typename T>
void RegisterCacheType(std::string name) {
  RegisterCacheType<T>(
      std::move(name), [](const T& v) { return Json(v); }, [](const Json& j) -> Result<T> { return j.get<T>(); });
}

// Size counted for a value: 256 bytes of overhead plus a part that depends on
// the kind (text and bytes: their length; Json list: 64 per element, Json map:
// 256 per member, Json string: its length; bool 1; numbers 8; objects: the
// length of their JSON text, or the size hint).
int64_t EstimateCacheValueSize(const CacheValue& v);

// File form of a value (a Json tree that MessagePack encodes; bytes become
// MessagePack "bin"). Fails for objects of unregistered types.
Result<Json> EncodeCacheValue(const CacheValue& v);
Result<CacheValue> DecodeCacheValue(const Json& j);

}  // namespace tolvu::store
