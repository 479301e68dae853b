/*
 * Sends a signal to one process and turns a failed delivery into readable text, with the errno
 * kept as the error's code.
 */
#include "foundation/signal_process.hpp"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"

namespace tolvu {

std::string SignalDescription(int signal) {
  const char* d = ::sigdescr_np(signal);
  // A number without a description gets a generic text: 999 becomes "signal 999".
  std::string text = d ? d : fmt::format("signal {}", signal);
  AsciiLowerInPlace(text);
  return text;
}

Status SignalProcess(int pid, int signal) {
  if (pid <= 0) return Failf("failed to find process {}: invalid process id", pid);
  if (::kill(pid, signal) != 0) {
    // Saved at once, since the calls that build the text may change errno.
    int err = errno;
    std::string reason = err == ESRCH ? "process already finished" : ErrnoText(err);
    return Fail(Error(fmt::format("failed to send signal {} to process {}: {}", SignalDescription(signal), pid, reason),
                      ErrorKind::kNone, err));
  }
  return Ok();
}

}  // namespace tolvu
