#pragma once
// Registers the OpenAPI schemas of the stored records, once at start before
// the server is built: "ApiToken", "Serverlet", "ServerletInstance", "Dns",
// "DnsRecord", "Volume", "Cert", "Proxy", "Network" and "ErrorResponse".

namespace tolvu::models {

void RegisterModelSchemas();

}  // namespace tolvu::models
