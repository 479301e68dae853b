#pragma once

#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// Sends `state` (e.g. "READY=1\nMAINPID=42") as one datagram to the service
// manager's socket named by NOTIFY_SOCKET ("@name" is an abstract socket). Does
// nothing and succeeds when NOTIFY_SOCKET is unset or empty.
Status NotifySystemd(std::string_view state);

}  // namespace tolvu
