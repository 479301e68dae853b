#pragma once

#include "foundation/result.hpp"

namespace tolvu {

// Sends `signal` to process `pid`. Only a single process is ever addressed: an
// id of 0 or less (which kill() would read as a process group or every process)
// is refused as "failed to find process %d: invalid process id". A failed
// delivery gives "failed to send signal <description> to process <pid>: <reason>".
Status SignalProcess(int pid, int signal);

// The signal's description in lower case: "terminated", "hangup", "user defined signal 1".
std::string SignalDescription(int signal);

}  // namespace tolvu
