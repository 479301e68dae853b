/*
 * Redirects standard output through GoogleTest while a scope runs, puts the former log level back
 * afterwards, and counts how often a text occurs in the result.
 */
#pragma once
// Captures the logger's standard-output lines (DEBUG/INFO/WARN) during a scope.

#include <gtest/gtest.h>

#include <string>

#include "foundation/log.hpp"

namespace tolvu::mesh::test {

class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug") : saved_(CurrentLogLevel()) {
    ParseLevel(level);
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    // Without a Take() the capture must still be ended here, as GoogleTest allows only one
    // standard-output capture at a time.
    if (!taken_) testing::internal::GetCapturedStdout();
    RestoreLevel();
  }
  // Ends the capture and returns what was written.
  std::string Take() {
    taken_ = true;
    std::string out = testing::internal::GetCapturedStdout();
    RestoreLevel();
    return out;
  }

 private:
  void RestoreLevel() {
    static const char* names[] = {"debug", "info", "warn", "error", "fatal"};
    if (saved_ >= 0 && saved_ <= 4) ParseLevel(names[saved_]);
  }
  int saved_;
  bool taken_ = false;
};

inline int CountOccurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  // The search resumes after each match, so overlaps are not counted; needle must not be empty.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace tolvu::mesh::test
