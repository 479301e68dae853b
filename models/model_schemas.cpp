/*
 * Registers a schema with the API layer for the stored record types and for the error body, under
 * fixed names. The record schemas are obtained from the C++ types through the RegisterSchema
 * template, while the error body is assembled by hand in ErrorResponseType and passed in as a
 * finished type.
 */
#include "models/model_schemas.hpp"

#include "api/error_response.hpp"
#include "api/openapi.hpp"
#include "models/api_token.hpp"
#include "models/cert.hpp"
#include "models/dns.hpp"
#include "models/network.hpp"
#include "models/proxy.hpp"
#include "models/serverlet.hpp"
#include "models/volume.hpp"

namespace tolvu::models {

namespace {

// Builds ErrorDetail first because it is the element type of the "errors" list. Entries give the
// field name first and the JSON key second, the reverse of MakeField's order; a swapped pair would
// still compile.
api::TypeRef ErrorResponseType() {
  using api::TypeOf;
  auto detail = api::MakeRecordType("ErrorDetail", {{"Message", "message", TypeOf<std::string>()}});
  return api::MakeRecordType("ErrorResponse", {{"Name", "name", TypeOf<std::string>()},
                                               {"Version", "version", TypeOf<std::string>()},
                                               {"Message", "message", TypeOf<std::string>()},
                                               {"RequestID", "requestId", TypeOf<std::string>()},
                                               {"ClientIP", "clientIp", TypeOf<std::string>()},
                                               {"Errors", "errors", api::MakeType(api::TypeInfo::Kind::List, detail)}});
}

}  // namespace

void RegisterModelSchemas() {
  api::RegisterSchema<ApiToken>("ApiToken");
  api::RegisterSchema<Serverlet>("Serverlet");
  api::RegisterSchema<ServerletInstance>("ServerletInstance");
  api::RegisterSchema<Dns>("Dns");
  api::RegisterSchema<DnsRecord>("DnsRecord");
  api::RegisterSchema<Volume>("Volume");
  api::RegisterSchema<Cert>("Cert");
  api::RegisterSchema<Proxy>("Proxy");
  api::RegisterSchema<Network>("Network");
  api::RegisterSchema("ErrorResponse", ErrorResponseType());
}

}  // namespace tolvu::models
