#pragma once
// Daemon files and process checks shared by the daemon and the lifecycle
// commands: the per-user daemon directory with the PID file and the daemon
// log, liveness, and whether a process runs this same program.

#include <string>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::server {

// $HOME/.tolvu; without a home directory (HOME unset and none in the user
// database) a private directory: $XDG_RUNTIME_DIR/tolvu, else
// <tmp>/tolvu-<uid>, which must be a directory of this user with mode 0700.
std::string AppDir();
std::string PidFilePath();  // AppDir()/tolvu.pid
std::string LogFilePath();  // AppDir()/tolvu.log

// Creates the daemon directory when missing (0755 in a home, 0700 elsewhere)
// and checks a private one is really private.
Status EnsureAppDir();

// Writes the id in decimal digits, no newline (0644), replacing the file whole.
// It and RemovePidFileIfOwn take an flock on the daemon directory, so a
// stopping daemon never removes a file written after it read its own.
Status WritePidFile(int pid);
// The whole file parsed as a decimal integer; anything else is an error.
Result<int> ReadPidFile();
// A file already gone counts as removed.
Status RemovePidFile();
// Removes the PID file only when it names `pid` (a daemon cleaning up after itself).
void RemovePidFileIfOwn(int pid);

// False for ids <= 0; else whether signal 0 can be delivered.
bool ProcessAlive(int pid);
// Whether the process runs the same executable as this one (its
// /proc/<pid>/exe names the same file; a binary replaced by an upgrade still counts).
bool IsSameExecutable(int pid);
// The executable of this process ("/usr/bin/tolvu").
std::string SelfExecutable();

struct DaemonStatus {
  bool running = false;  // alive and this program
  int pid = 0;
};
// ReadPidFile's error, or the id with whether it is a live daemon of this program.
Result<DaemonStatus> IsDaemonRunning();

// SIGTERM to the process; "invalid pid: %d" for ids <= 0.
Status StopProcess(int pid);

// The last `count` lines of the daemon log (a read failure gives none).
std::vector<std::string> ReadLogTail(int count);
// The same for any file (tests).
std::vector<std::string> ReadFileTail(const std::string& path, int count);

}  // namespace tolvu::server
