#pragma once
// Route documentation records that every plugin's route table fills; the
// OpenAPI document is generated from them.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolvu::api {

struct OpenApiParameter {
  std::string name;
  std::string in;  // "path" or "query"
  std::string description;
  bool required = false;
  nlohmann::json schema = nlohmann::json::object();  // {"type": "string"}

  nlohmann::json ToJson() const;
};

struct ResponseDoc {
  std::string description;
  std::string schema;  // a registered schema name; empty: none
  bool is_array = false;
};

struct BodyFieldDoc {
  std::string type;  // JSON schema type name
  std::string description;
  bool required = false;
};

struct RequestBodyDoc {
  std::string description;
  std::string schema;  // used when `fields` is empty
  std::map<std::string, BodyFieldDoc> fields;
};

struct RouteDoc {
  bool documented = false;  // false keeps the route out of the document
  std::string summary;
  std::string description;
  std::string tag;
  std::string tag_description;
  bool bearer = false;     // the route needs the bearer token (stated on the operation)
  bool is_public = false;  // no authentication: the operation carries no security requirement
  std::vector<OpenApiParameter> parameters;
  std::map<int, ResponseDoc> responses;
  std::optional<RequestBodyDoc> body;
};

}  // namespace tolvu::api
