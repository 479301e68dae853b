#include "api/openapi.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "api/router.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::api {
namespace {

using nlohmann::json;

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, TypeRef, std::less<>> types;
};

Registry& Schemas() {
  static Registry r;
  return r;
}

std::atomic<uint64_t> g_schema_version{0};

// Records that refer to themselves stop here instead of recursing forever.
constexpr int kMaxSchemaDepth = 24;

TypeRef Deref(TypeRef t) {
  while (t && t->kind == TypeInfo::Kind::Reference) t = t->elem;
  return t;
}

json StructSchemaAt(const TypeRef& type, int depth);

json TypeSchemaAt(const TypeRef& type, int depth) {
  using K = TypeInfo::Kind;
  TypeRef t = type && type->kind == K::Reference ? type->elem : type;
  if (!t) return {{"type", "object"}};
  switch (t->kind) {
    case K::Bool:
      return {{"type", "boolean"}};
    case K::Int:
      return {{"type", "integer"}};
    case K::Uint:
      return {{"type", "integer"}, {"minimum", 0}};
    case K::Float:
      return {{"type", "number"}};
    case K::String:
      return {{"type", "string"}};
    case K::Bytes:
      return {{"type", "string"}, {"format", "byte"}};
    case K::List:
      return {{"type", "array"}, {"items", TypeSchemaAt(t->elem, depth + 1)}};
    case K::AnyMap:
      return {{"type", "object"}};
    case K::Map:
      return {{"type", "object"}, {"additionalProperties", TypeSchemaAt(t->elem, depth + 1)}};
    case K::Time:
      return {{"type", "string"}, {"format", "date-time"}};
    case K::Record:
      return StructSchemaAt(t, depth + 1);
    default:
      return {{"type", "object"}};
  }
}

void AddProperties(json& props, const TypeInfo& rec, int depth) {
  for (const auto& f : rec.fields) {
    if (!f.exported) continue;
    if (f.embedded) {
      TypeRef inner = Deref(f.type);
      if (inner && inner->kind == TypeInfo::Kind::Record && depth < kMaxSchemaDepth)
        AddProperties(props, *inner, depth + 1);
      continue;
    }
    std::string tag = f.json_tag.substr(0, f.json_tag.find(','));
    if (f.json_tag == "-") continue;
    std::string name = tag.empty() ? f.name : tag;
    props[name] = TypeSchemaAt(f.type, depth);
  }
}

json StructSchemaAt(const TypeRef& type, int depth) {
  TypeRef t = Deref(type);
  if (!t || t->kind != TypeInfo::Kind::Record || depth > kMaxSchemaDepth) return {{"type", "object"}};
  json props = json::object();
  AddProperties(props, *t, depth);
  return {{"type", "object"}, {"properties", std::move(props)}};
}

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

json BearerRequirement() {
  json req = json::object();
  req["BearerAuth"] = json::array();
  json list = json::array();
  list.push_back(std::move(req));
  return list;
}

json ContentWith(json schema) { return {{"application/json", {{"schema", std::move(schema)}}}}; }

}  // namespace

TypeRef MakeType(TypeInfo::Kind kind, TypeRef elem) {
  auto t = std::make_shared<TypeInfo>();
  t->kind = kind;
  t->elem = std::move(elem);
  return t;
}

TypeRef MakeRecordType(std::string name, std::vector<FieldInfo> fields) {
  auto t = std::make_shared<TypeInfo>();
  t->kind = TypeInfo::Kind::Record;
  t->name = std::move(name);
  t->fields = std::move(fields);
  return t;
}

void InitSchemaRegistry() {
  auto& r = Schemas();
  std::unique_lock lock(r.mu);
  r.types.clear();
  ++g_schema_version;
}

uint64_t SchemaRegistryVersion() { return g_schema_version.load(); }

void RegisterSchema(std::string_view name, TypeRef type) {
  if (!type) {
    LogError("RegisterSchema: no type given for schema {}", name);
    return;
  }
  auto& r = Schemas();
  std::unique_lock lock(r.mu);
  r.types[std::string(name)] = Deref(type);
  ++g_schema_version;
}

std::vector<std::string> RegisteredSchemaNames() {
  auto& r = Schemas();
  std::shared_lock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [n, _] : r.types) out.push_back(n);
  return out;
}

json StructSchema(const TypeRef& type) { return StructSchemaAt(type, 0); }
json TypeSchema(const TypeRef& type) { return TypeSchemaAt(type, 0); }

json SchemaByName(std::string_view name) {
  if (name.empty()) return {{"type", "object"}};
  TypeRef t;
  {
    auto& r = Schemas();
    std::shared_lock lock(r.mu);
    auto it = r.types.find(name);
    if (it != r.types.end()) t = it->second;
  }
  if (t) return StructSchema(t);
  return {{"type", "object"}, {"description", "Type: " + std::string(name)}};
}

json BodyFieldsSchema(const std::map<std::string, BodyFieldDoc>& fields) {
  json props = json::object();
  json required = json::array();
  for (const auto& [name, f] : fields) {
    json p = {{"type", f.type}};
    if (!f.description.empty()) p["description"] = f.description;
    props[name] = std::move(p);
    if (f.required) required.push_back(name);
  }
  json out = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

std::string OpenApiPathFromPattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == ':' && i + 1 < pattern.size() && IsNameStart(pattern[i + 1])) {
      size_t j = i + 1;
      while (j < pattern.size() && IsNameChar(pattern[j])) ++j;
      out += "{";
      out.append(pattern.substr(i + 1, j - i - 1));
      out += "}";
      i = j - 1;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

json OpenApiParameter::ToJson() const {
  // Keys sort in the document anyway; built in declared order for other users.
  json j = json::object();
  j["name"] = name;
  j["in"] = in;
  if (!description.empty()) j["description"] = description;
  j["required"] = required;
  j["schema"] = schema;
  return j;
}

void ApplyRouteDoc(json& op, const RouteDoc& doc) {
  if (!doc.summary.empty()) op["summary"] = doc.summary;
  if (!doc.description.empty()) op["description"] = doc.description;
  if (!doc.tag.empty()) op["tags"] = json::array({doc.tag});
  if (!doc.parameters.empty()) {
    if (!op.contains("parameters")) op["parameters"] = json::array();
    for (const auto& p : doc.parameters) op["parameters"].push_back(p.ToJson());
  }
  if (doc.body) {
    json schema;
    if (!doc.body->fields.empty())
      schema = BodyFieldsSchema(doc.body->fields);
    else if (!doc.body->schema.empty())
      schema = SchemaByName(doc.body->schema);
    else
      schema = {{"type", "object"}};
    json body = {{"required", true}, {"content", ContentWith(std::move(schema))}};
    if (!doc.body->description.empty()) body["description"] = doc.body->description;
    op["requestBody"] = std::move(body);
  }
  for (const auto& [code, r] : doc.responses) {
    std::string key = code >= 100 && code <= 599 ? std::to_string(code) : "200";
    json schema;
    if (!r.schema.empty()) {
      schema = SchemaByName(r.schema);
      if (r.is_array) schema = {{"type", "array"}, {"items", std::move(schema)}};
    } else {
      schema = {{"type", "object"}};
    }
    if (!op.contains("responses")) op["responses"] = json::object();
    op["responses"][key] = {{"description", r.description}, {"content", ContentWith(std::move(schema))}};
  }
  if (doc.is_public)
    op["security"] = json::array();
  else if (doc.bearer)
    op["security"] = BearerRequirement();
}

json BuildOpenApiOperation(const Route& route) {
  json op = json::object();
  op["summary"] = "API endpoint for " + route.path;
  op["description"] = route.path;
  if (!route.param_names.empty()) {
    json params = json::array();
    for (const auto& name : route.param_names) {
      OpenApiParameter p{name, "path", "Route parameter", true, {{"type", "string"}}};
      params.push_back(p.ToJson());
    }
    op["parameters"] = std::move(params);
  }
  if (route.doc) ApplyRouteDoc(op, *route.doc);
  if (!op.contains("responses") || op["responses"].empty())
    op["responses"] = {
        {"200", {{"description", "Successful response"}, {"content", ContentWith({{"type", "object"}})}}}};
  for (const char* key : {"summary", "description"})
    if (op.contains(key) && op[key].get_ref<const std::string&>().empty()) op.erase(key);
  return op;
}

json Router::GenerateOpenAPI(std::string_view title, std::string_view description, std::string_view version) const {
  // Group by OpenAPI path and method; a later route replaces an earlier one.
  std::map<std::string, std::map<std::string, const Route*>> grouped;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : routes_) {
    std::string method = AsciiLower(r.method);
    grouped[OpenApiPathFromPattern(r.path)][method] = &r;
  }

  json paths = json::object();
  std::vector<std::pair<std::string, std::string>> tags;  // first-seen order
  for (const auto& [path, methods] : grouped) {
    for (const auto& [method, route] : methods) {
      if (route->doc && !route->doc->documented) continue;
      paths[path][method] = BuildOpenApiOperation(*route);
      if (route->doc && !route->doc->tag.empty()) {
        auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == route->doc->tag; });
        if (it == tags.end())
          tags.emplace_back(route->doc->tag, route->doc->tag_description);
        else if (!route->doc->tag_description.empty())
          it->second = route->doc->tag_description;
      }
    }
  }

  json components = json::object();
  json schemas = json::object();
  {
    std::vector<std::pair<std::string, TypeRef>> types;
    {
      auto& reg = Schemas();
      std::shared_lock lock(reg.mu);
      for (const auto& [n, t] : reg.types) types.emplace_back(n, t);
    }
    for (const auto& [n, t] : types) schemas[n] = StructSchema(t);
  }
  if (!schemas.empty()) components["schemas"] = std::move(schemas);
  components["securitySchemes"] = {{"BearerAuth", {{"type", "http"}, {"scheme", "bearer"}}}};

  json doc = json::object();
  doc["openapi"] = "3.0.0";
  doc["info"] = {{"title", title}, {"description", description}, {"version", version}};
  if (!tags.empty()) {
    json list = json::array();
    for (const auto& [name, desc] : tags) {
      json t = {{"name", name}};
      if (!desc.empty()) t["description"] = desc;
      list.push_back(std::move(t));
    }
    doc["tags"] = std::move(list);
  }
  doc["paths"] = std::move(paths);
  doc["components"] = std::move(components);
  doc["security"] = BearerRequirement();
  return doc;
}

Result<std::string> Router::GenerateOpenApiJson(std::string_view title, std::string_view description,
                                                std::string_view version) const {
  try {
    return JsonWrite(GenerateOpenAPI(title, description, version), 2);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace tolvu::api
