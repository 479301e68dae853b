#pragma once
// Forward declarations of the daemon object. The API framework (contexts,
// plugins, router) only passes the server around; its definition is in
// server/server.hpp.

namespace tolvu {
class Config;
}

namespace tolvu::server {
class Server;
}
