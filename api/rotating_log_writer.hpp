#pragma once
// Appends text lines to a log file and rotates it by size into numbered
// siblings (path.1 newest ... path.N oldest). Safe for concurrent writers:
// every line lands whole, in one file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::api {

class RotatingLogWriter {
 public:
  // Creates the directory (0755) and opens the file for appending (0644).
  // max_size <= 0 never rotates; max_files <= 0 keeps one sibling.
  static Result<std::unique_ptr<RotatingLogWriter>> Open(const std::string& path, int64_t max_size, int max_files);
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  // Ends the line with CR LF, rotates first when it would pass the maximum,
  // and writes it through before returning. After a failed rotation the
  // next Write opens the file again.
  Status Write(std::string_view line);
  // The same for a batch: written in runs of up to 64 KiB, rotated only
  // between whole lines, synced once at the end unless `sync` is false (then
  // the next synced batch, a rotation or Close syncs it). `written` (when
  // given) receives the number of lines that reached the file.
  Status WriteLines(std::span<const std::string> lines, size_t* written = nullptr, bool sync = true);
  // The same for lines already ended with CR LF and laid end to end in
  // `text`, `ends[i]` the offset just past line i: written from `text`
  // itself, in runs of whole lines of up to 64 KiB.
  Status WriteText(std::string_view text, std::span<const size_t> ends, size_t* written = nullptr, bool sync = true);
  Status Close();

  const std::string& path() const { return path_; }

 private:
  RotatingLogWriter(std::string path, int64_t max_size, int max_files);
  Status OpenFile();
  Status Rotate();
  Status WriteAll(std::string_view data);
  Status SyncFile();
  std::string Sibling(int n) const;
  static void EndLine(std::string& out, std::string_view line);

  std::mutex mu_;
  std::string path_;
  int64_t max_size_;
  int max_files_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
  bool unsynced_ = false;  // bytes written since the last sync
};

// The constructor form of the API: NewRotatingLogWriter(path, maxSize, maxFiles).
inline Result<std::unique_ptr<RotatingLogWriter>> NewRotatingLogWriter(const std::string& path, int64_t max_size,
                                                                       int max_files) {
  return RotatingLogWriter::Open(path, max_size, max_files);
}

}  // namespace tolvu::api
