#pragma once
// The one description of a record's fields. Each record type lists its fields
// once (JSON key, member, field name, omit rule); the JSON codec, the dirty
// tracking snapshot, the repository and the OpenAPI schema all read that list.
//
//   const FieldTable<Cron>& Cron::Fields() {
//     static const FieldTable<Cron> t = WithBaseFields<Cron>({
//         MakeField<Cron, &Cron::name>("name", "Name"),
//         MakeField<Cron, &Cron::code>("code", "Code", Omit::kEmpty)});
//     return t;
//   }
//
// Decoding follows the usual JSON-to-record rules: an absent key leaves the
// member as it is, null leaves a scalar alone and empties a list, map or
// optional, a value of the wrong kind is an error naming the key.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/openapi.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu::models {

// When a key is left out of (or nulled in) the JSON text.
enum class Omit {
  kNever,          // always written
  kEmpty,          // left out when empty: "", 0, false, no elements, no value
  kNullWhenEmpty,  // written as null when it has no elements (a map never set)
};

template <typename R>
struct Field {
  std::string_view key;   // JSON key ("sizeGb")
  std::string_view name;  // field name for dirty tracking ("SizeGB")
  Omit omit = Omit::kNever;
  void (*encode)(const R& record, const Field& field, Json& out) = nullptr;
  Status (*decode)(R& record, const Json& value) = nullptr;
  std::string (*text)(const R& record) = nullptr;  // snapshot text form
  api::TypeRef (*schema)() = nullptr;
};

template <typename R>
using FieldTable = std::vector<Field<R>>;

// A type that describes itself with a field table.
template <typename T>
concept Described = requires {
  { T::Fields() } -> std::same_as<const FieldTable<T>&>;
};

namespace field_detail {

std::string KindName(const Json& v);
Error Mismatch(std::string_view expected, const Json& got);
std::string FloatText(double v);

template <typename P>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using type = M;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace field_detail

template <typename M>
struct Codec;

template <typename R>
Json EncodeObject(const R& record);
template <typename R>
Status DecodeObject(R& record, const Json& value);

template <>
struct Codec<bool> {
  static Json Encode(bool v) { return v; }
  static Status Decode(const Json& j, bool& v) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return std::unexpected(field_detail::Mismatch("a boolean", j));
    v = j.get<bool>();
    return Ok();
  }
  static bool Empty(bool v) { return !v; }
  static std::string Text(bool v) { return v ? "true" : "false"; }
};

template <std::integral M>
requires(!std::same_as<M, bool>) struct Codec<M> {
  static Json Encode(M v) { return v; }
  static Status Decode(const Json& j, M& v) {
    if (j.is_null()) return Ok();
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<M>::max())) return Fail("number out of range");
      v = static_cast<M>(u);
      return Ok();
    }
    if (j.is_number_integer()) {
      auto i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<M>) {
        if (i < 0) return Fail("number out of range: must not be negative");
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<M>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<M>::max()))
          return Fail("number out of range");
      }
      v = static_cast<M>(i);
      return Ok();
    }
    if (j.is_number_float()) {
      // Bodies that went through the validators carry whole numbers as floats.
      double d = j.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) return std::unexpected(field_detail::Mismatch("an integer", j));
      if (d < static_cast<double>(std::numeric_limits<M>::min()) ||
          d >= static_cast<double>(std::numeric_limits<M>::max()))
        return Fail("number out of range");
      v = static_cast<M>(d);
      return Ok();
    }
    return std::unexpected(field_detail::Mismatch("an integer", j));
  }
  static bool Empty(M v) { return v == 0; }
  static std::string Text(M v) { return std::to_string(v); }
};

template <std::floating_point M>
struct Codec<M> {
  static Json Encode(M v) { return static_cast<double>(v); }
  static Status Decode(const Json& j, M& v) {
    if (j.is_null()) return Ok();
    if (!j.is_number()) return std::unexpected(field_detail::Mismatch("a number", j));
    v = j.get<M>();
    return Ok();
  }
  static bool Empty(M v) { return v == 0; }
  static std::string Text(M v) { return field_detail::FloatText(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static Status Decode(const Json& j, std::string& v) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return std::unexpected(field_detail::Mismatch("a string", j));
    v = j.get<std::string>();
    return Ok();
  }
  static bool Empty(const std::string& v) { return v.empty(); }
  static std::string Text(const std::string& v) { return v; }
};

// RFC 3339 with as many fraction digits as needed; the zero time is written too.
template <>
struct Codec<Time> {
  static Json Encode(const Time& v) { return v.ToRfc3339Nano(); }
  static Status Decode(const Json& j, Time& v) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return std::unexpected(field_detail::Mismatch("an RFC 3339 time text", j));
    auto t = Time::ParseRfc3339(j.get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    v = *t;
    return Ok();
  }
  static bool Empty(const Time&) { return false; }  // a time is a value, never "empty"
  static std::string Text(const Time& v) { return v.ToRfc3339Nano(); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Json> {
  static Json Encode(const Json& v) { return v; }
  static Status Decode(const Json& j, Json& v) {
    v = j;
    return Ok();
  }
  static bool Empty(const Json& v) { return v.is_null() || (v.is_structured() && v.empty()); }
  static std::string Text(const Json& v) { return JsonWrite(v); }
};

template <typename T>
requires field_detail::IsOptional<T>::value struct Codec<T> {
  using E = typename T::value_type;
  static Json Encode(const T& v) { return v ? Codec<E>::Encode(*v) : Json(nullptr); }
  static Status Decode(const Json& j, T& v) {
    if (j.is_null()) {
      v.reset();
      return Ok();
    }
    E e{};
    if (auto s = Codec<E>::Decode(j, e); !s) return s;
    v = std::move(e);
    return Ok();
  }
  static bool Empty(const T& v) { return !v.has_value(); }
  static std::string Text(const T& v) { return v ? Codec<E>::Text(*v) : "<nil>"; }
};

template <typename T>
requires field_detail::IsVector<T>::value struct Codec<T> {
  using E = typename T::value_type;
  static Json Encode(const T& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<E>::Encode(e));
    return a;
  }
  static Status Decode(const Json& j, T& v) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_array()) return std::unexpected(field_detail::Mismatch("an array", j));
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      E e{};
      if (auto s = Codec<E>::Decode(j[i], e); !s) return Fail(s.error().Wrap(fmt::format("[{}]: ", i)));
      out.push_back(std::move(e));
    }
    v = std::move(out);
    return Ok();
  }
  static bool Empty(const T& v) { return v.empty(); }
  static std::string Text(const T& v) { return JsonWrite(Encode(v)); }
};

template <typename T>
requires field_detail::IsMap<T>::value struct Codec<T> {
  using E = typename T::mapped_type;
  static Json Encode(const T& v) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = Codec<E>::Encode(e);
    return o;
  }
  static Status Decode(const Json& j, T& v) {
    if (j.is_null()) {
      v.clear();
      return Ok();
    }
    if (!j.is_object()) return std::unexpected(field_detail::Mismatch("an object", j));
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      E e{};
      if (auto s = Codec<E>::Decode(it.value(), e); !s) return Fail(s.error().Wrap(fmt::format("[{:?}]: ", it.key())));
      out.insert_or_assign(it.key(), std::move(e));
    }
    v = std::move(out);
    return Ok();
  }
  static bool Empty(const T& v) { return v.empty(); }
  static std::string Text(const T& v) { return JsonWrite(Encode(v)); }
};

// Nested records described by their own field table.
template <Described T>
struct Codec<T> {
  static Json Encode(const T& v) { return EncodeObject(v); }
  static Status Decode(const Json& j, T& v) {
    if (j.is_null()) return Ok();
    return DecodeObject(v, j);
  }
  static bool Empty(const T&) { return false; }
  static std::string Text(const T& v) { return JsonWrite(Encode(v)); }
};

template <typename R, auto Member>
Field<R> MakeField(std::string_view key, std::string_view name, Omit omit = Omit::kNever) {
  using M = typename field_detail::MemberOf<decltype(Member)>::type;
  Field<R> f;
  f.key = key;
  f.name = name;
  f.omit = omit;
  f.encode = [](const R& r, const Field<R>& self, Json& out) {
    const M& v = r.*Member;
    if (self.omit == Omit::kEmpty && Codec<M>::Empty(v)) return;
    if (self.omit == Omit::kNullWhenEmpty && Codec<M>::Empty(v)) {
      out[std::string(self.key)] = nullptr;
      return;
    }
    out[std::string(self.key)] = Codec<M>::Encode(v);
  };
  f.decode = [](R& r, const Json& j) { return Codec<M>::Decode(j, r.*Member); };
  f.text = [](const R& r) { return Codec<M>::Text(r.*Member); };
  f.schema = [] { return api::TypeOf<M>(); };
  return f;
}

template <typename R>
Json EncodeObject(const R& record) {
  Json out = Json::object();
  for (const auto& f : R::Fields()) f.encode(record, f, out);
  return out;
}

// JSON key -> field, built once per type.
template <typename R>
const std::unordered_map<std::string_view, const Field<R>*>& FieldsByKey() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Field<R>*> m;
    for (const auto& f : R::Fields()) m.emplace(f.key, &f);
    return m;
  }();
  return index;
}

template <typename R>
Status DecodeObject(R& record, const Json& value) {
  if (!value.is_object()) return std::unexpected(field_detail::Mismatch("an object", value));
  const auto& index = FieldsByKey<R>();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto f = index.find(it.key());
    if (f == index.end()) continue;  // keys of no field are ignored
    if (auto s = f->second->decode(record, it.value()); !s)
      return Fail(s.error().Wrap(fmt::format("field \"{}\": ", f->second->key)));
  }
  return Ok();
}

template <typename R>
const Field<R>* FindField(std::string_view name) {
  for (const auto& f : R::Fields())
    if (f.name == name) return &f;
  return nullptr;
}

// The OpenAPI description of a described type, built from the same table.
template <typename R>
api::TypeRef SchemaTypeOf(std::string name) {
  std::vector<api::FieldInfo> fields;
  for (const auto& f : R::Fields()) {
    std::string tag(f.key);
    if (f.omit == Omit::kEmpty) tag += ",omitempty";
    fields.push_back(api::FieldInfo{std::string(f.name), tag, f.schema()});
  }
  return api::MakeRecordType(std::move(name), std::move(fields));
}

// Reads a record from a JSON text: parse, then decode the object.
template <typename R>
Status DecodeText(R& record, std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeObject(record, *parsed);
}

}  // namespace tolvu::models
