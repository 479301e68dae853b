#pragma once
// OpenAPI 3 document from the router's routes and a registry of named record
// types. Record types describe their fields once as a TypeInfo (name, JSON
// tag, embedding, field type); StructSchema/TypeSchema turn that into schemas.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/route_doc.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"

namespace tolvu::api {

struct Route;
struct TypeInfo;
using TypeRef = std::shared_ptr<const TypeInfo>;

struct FieldInfo {
  std::string name;      // the member's own name ("CreatedAt")
  std::string json_tag;  // "createdAt,omitempty"; "-" skips; empty uses `name`
  TypeRef type;
  bool embedded = false;  // contributes the embedded record's properties
  bool exported = true;   // false: not part of the JSON form
};

struct TypeInfo {
  enum class Kind { Bool, Int, Uint, Float, String, Bytes, List, Map, AnyMap, Time, Record, Reference, Other };
  Kind kind = Kind::Other;
  std::string name;               // record types: their name
  TypeRef elem;                   // List/Map: element or value type; Reference: the referred type
  std::vector<FieldInfo> fields;  // Record
};

TypeRef MakeType(TypeInfo::Kind kind, TypeRef elem = nullptr);
TypeRef MakeRecordType(std::string name, std::vector<FieldInfo> fields);

// TypeOf<T>(): descriptors for the usual C++ types. A record type provides
// `static TypeRef SchemaType()`; std::optional/shared_ptr/unique_ptr are references.
template <typename T>
TypeRef TypeOf();

namespace typeof_detail {
template <typename T>
struct Is : std::false_type {};
template <typename T>
struct Vec : std::false_type {};
template <typename T, typename A>
struct Vec<std::vector<T, A>> : std::true_type {
  using E = T;
};
template <typename T>
struct MapT : std::false_type {};
template <typename V, typename C, typename A>
struct MapT<std::map<std::string, V, C, A>> : std::true_type {
  using E = V;
};
template <typename T>
struct Ref : std::false_type {};
template <typename T>
struct Ref<std::optional<T>> : std::true_type {
  using E = T;
};
template <typename T>
struct Ref<std::shared_ptr<T>> : std::true_type {
  using E = T;
};
template <typename T>
struct Ref<std::unique_ptr<T>> : std::true_type {
  using E = T;
};
template <typename T>
concept HasSchemaType = requires {
  { T::SchemaType() } -> std::convertible_to<TypeRef>;
};
}  // namespace typeof_detail

template <typename T>
TypeRef TypeOf() {
  using U = std::remove_cv_t<T>;
  using K = TypeInfo::Kind;
  if constexpr (std::is_same_v<U, bool>)
    return MakeType(K::Bool);
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return MakeType(K::Int);
  else if constexpr (std::is_integral_v<U>)
    return MakeType(K::Uint);
  else if constexpr (std::is_floating_point_v<U>)
    return MakeType(K::Float);
  else if constexpr (std::is_same_v<U, std::string>)
    return MakeType(K::String);
  else if constexpr (std::is_same_v<U, std::vector<uint8_t>>)
    return MakeType(K::Bytes);
  else if constexpr (std::is_same_v<U, Time>)
    return MakeType(K::Time);
  else if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>)
    return MakeType(K::AnyMap);
  else if constexpr (typeof_detail::Vec<U>::value)
    return MakeType(K::List, TypeOf<typename typeof_detail::Vec<U>::E>());
  else if constexpr (typeof_detail::MapT<U>::value) {
    using V = typename typeof_detail::MapT<U>::E;
    if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, nlohmann::json>)
      return MakeType(K::AnyMap);
    else
      return MakeType(K::Map, TypeOf<V>());
  } else if constexpr (typeof_detail::Ref<U>::value)
    return MakeType(K::Reference, TypeOf<typename typeof_detail::Ref<U>::E>());
  else if constexpr (typeof_detail::HasSchemaType<U>)
    return U::SchemaType();
  else
    return MakeType(K::Other);
}

// Process-wide schema registry (name -> record type).
void InitSchemaRegistry();
// A reference type is replaced by the type it refers to; a null type is refused.
void RegisterSchema(std::string_view name, TypeRef type);
// Changes with every registration and reset (documents made before are stale).
uint64_t SchemaRegistryVersion();
template <typename T>
void RegisterSchema(std::string_view name) {
  RegisterSchema(name, TypeOf<T>());
}
std::vector<std::string> RegisteredSchemaNames();

nlohmann::json StructSchema(const TypeRef& type);
nlohmann::json TypeSchema(const TypeRef& type);
nlohmann::json SchemaByName(std::string_view name);
nlohmann::json BodyFieldsSchema(const std::map<std::string, BodyFieldDoc>& fields);

// "/v2/crons/:id/executions/:executionId" -> "/v2/crons/{id}/executions/{executionId}".
std::string OpenApiPathFromPattern(std::string_view pattern);
nlohmann::json BuildOpenApiOperation(const Route& route);
void ApplyRouteDoc(nlohmann::json& operation, const RouteDoc& doc);

}  // namespace tolvu::api
