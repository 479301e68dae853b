#include "http/engine_internal.hpp"

namespace tolvu::http {

void StartHttp2(std::shared_ptr<ServerCore>, std::unique_ptr<TlsStream>, ConnInfo) {}
void StartHttp2(std::shared_ptr<ServerCore>, std::unique_ptr<Socket>, ConnInfo) {}

}  // namespace tolvu::http
