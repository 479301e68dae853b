#pragma once
// Forward declarations of the daemon object. The API framework (contexts,
// plugins, router) only passes the server around; its definition lives with
// the server lifecycle.

namespace tolvu {
class Config;
}

namespace tolvu::server {
class Server;
}
