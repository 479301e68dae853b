/*
 * Gives cache tests inputs they control: time that moves when a test advances it, options that
 * plug that time into a cache with the background flag off, and a body source that can break off
 * midway. The remaining helpers inspect what ended up on disk. The clock function holds a pointer
 * to the clock, so the clock must outlive whatever is built from the options.
 */
#pragma once
// A fake clock and small helpers shared by the cache tests.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/time.hpp"
#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::store::testing {

class FakeClock {
 public:
  Time Now() const { return Time::FromUnixNano(ns_.load()); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }
  std::function<Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_{Time::FromUnix(1'700'000'000).UnixNano()};
};

inline CacheOptions TestOptions(const std::string& dir, FakeClock& clock, int64_t memory_limit = 0) {
  CacheOptions o;
  o.dir = dir;
  o.clock = clock.Fn();
  o.memory_limit = memory_limit;
  o.background = false;
  return o;
}

// Feeds a string in chunks of a given size; optionally fails after `fail_after` bytes.
class ChunkReader final : public ByteReader {
 public:
  ChunkReader(std::string data, size_t chunk, size_t fail_after = std::string::npos)
      : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The limit is checked before a read, not within it: with ten bytes, chunk 4 and fail_after 6,
    // reads reach 4 and 8, and the third fails.
    if (pos_ >= fail_after_) return Fail("connection reset");
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t fail_after_;
  size_t pos_ = 0;
};

inline std::string Pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  // The default seed cycles through a to w. A period of 23 shares no factor with power-of-two
  // chunks, so swapped chunks show up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

// Regular files under dir whose names end with ext, recursively.
inline std::vector<std::string> FilesWithExt(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().string().ends_with(ext)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline int ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a symlink itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tolvu::store::testing
