#include "models/model_schemas.hpp"

#include "models/api_token.hpp"
#include "models/cert.hpp"
#include "models/dns.hpp"
#include "models/network.hpp"
#include "models/proxy.hpp"
#include "models/serverlet.hpp"
#include "models/volume.hpp"
#include "server/error_response.hpp"
#include "server/openapi.hpp"

namespace tolvu::models {

namespace {

server::TypeRef ErrorResponseType() {
  using server::TypeOf;
  auto detail = server::MakeRecordType("ErrorDetail", {{"Message", "message", TypeOf<std::string>()}});
  return server::MakeRecordType(
      "ErrorResponse", {{"Name", "name", TypeOf<std::string>()},
                        {"Version", "version", TypeOf<std::string>()},
                        {"Message", "message", TypeOf<std::string>()},
                        {"RequestID", "requestId", TypeOf<std::string>()},
                        {"ClientIP", "clientIp", TypeOf<std::string>()},
                        {"Errors", "errors", server::MakeType(server::TypeInfo::Kind::List, detail)}});
}

}  // namespace

void RegisterModelSchemas() {
  server::RegisterSchema<ApiToken>("ApiToken");
  server::RegisterSchema<Serverlet>("Serverlet");
  server::RegisterSchema<ServerletInstance>("ServerletInstance");
  server::RegisterSchema<Dns>("Dns");
  server::RegisterSchema<DnsRecord>("DnsRecord");
  server::RegisterSchema<Volume>("Volume");
  server::RegisterSchema<Cert>("Cert");
  server::RegisterSchema<Proxy>("Proxy");
  server::RegisterSchema<Network>("Network");
  server::RegisterSchema("ErrorResponse", ErrorResponseType());
}

}  // namespace tolvu::models
