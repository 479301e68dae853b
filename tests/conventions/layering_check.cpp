#include "tests/conventions/layering_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

namespace tolvu::test {
namespace fs = std::filesystem;

namespace {

// Lowest first: a folder may include the ones before it. embed/ holds only
// generated data and depends on nothing of ours, so it sits just above foundation.
constexpr std::array<std::string_view, 17> kOrder = {
    "foundation", "embed", "store", "cluster", "mesh", "net",    "http",    "api", "models",
    "proxy",      "waf",   "dns",   "docker",  "acme", "server", "plugins", "cli",
};

// The engine libraries meet only through contract headers owned by the consumer.
constexpr std::array<std::string_view, 5> kEngines = {"proxy", "waf", "dns", "docker", "acme"};

// (including folder, included header) pairs allowed between engines.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kContracts = {{
    {"waf", "proxy/waf_checker.hpp"},
}};

// Folders whose files may include anything (private headers aside).
constexpr std::array<std::string_view, 2> kFree = {"tests", "bench"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& a, std::string_view v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

std::optional<size_t> Rank(std::string_view top) {
  auto it = std::find(kOrder.begin(), kOrder.end(), top);
  if (it == kOrder.end()) return std::nullopt;
  return static_cast<size_t>(it - kOrder.begin());
}

// "plugins/dns/x.cpp" -> "plugins/dns"; "store/x.hpp" -> "store"; "tests/store/x.cpp" -> "tests/store".
std::string Unit(const std::string& rel) {
  auto first = rel.find('/');
  if (first == std::string::npos) return "";
  std::string top = rel.substr(0, first);
  if (top == "plugins" || Contains(kFree, top)) {
    auto second = rel.find('/', first + 1);
    if (second == std::string::npos) return top;
    return rel.substr(0, second);
  }
  return top;
}

std::string Top(const std::string& rel) { return rel.substr(0, rel.find('/')); }

bool IsPrivateHeader(const std::string& rel) {
  std::string name = fs::path(rel).filename().string();
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.ends_with(s); };
  return ends("_impl.hpp") || ends("_internal.hpp");
}

bool IsSource(const fs::path& p) {
  static constexpr std::array<std::string_view, 5> kExt = {".cpp", ".hpp", ".h", ".cc", ".hh"};
  return Contains(kExt, p.extension().string());
}

bool SkippedDir(const fs::path& p) {
  std::string n = p.filename().string();
  return n.starts_with(".") || n.starts_with("build") || n == "node_modules";
}

// The included file as a path relative to root, when it is one of the tree's
// own files: next to the including file first, then from the root (the
// project's include path). Everything else (system, generated) is nullopt.
std::optional<std::string> Resolve(const fs::path& root, const std::string& from_rel, const std::string& inc) {
  fs::path beside = (root / from_rel).parent_path() / inc;
  std::error_code ec;
  for (const fs::path& candidate : {beside, root / inc}) {
    if (!fs::is_regular_file(candidate, ec)) continue;
    fs::path rel = fs::relative(fs::weakly_canonical(candidate, ec), fs::weakly_canonical(root, ec), ec);
    if (ec || rel.empty() || *rel.begin() == "..") continue;
    return rel.generic_string();
  }
  return std::nullopt;
}

std::optional<std::string> Judge(const std::string& from, const std::string& to) {
  std::string from_unit = Unit(from), to_unit = Unit(to);
  if (from_unit == to_unit) return std::nullopt;
  std::string from_top = Top(from), to_top = Top(to);

  if (IsPrivateHeader(to)) {
    // A folder's own tests (tests/store, tests/cloud for plugins/cloud) may reach into it; nobody else may.
    std::string own_tests = "tests/" + fs::path(to_unit).filename().string();
    if (from_unit != own_tests)
      return fmt::format("{} is a private header of {}/ and may be included only from there", to, to_unit);
  }
  if (from_unit.empty()) return std::nullopt;  // top-level files (generated or tools) follow no table
  if (Contains(kFree, from_top)) return std::nullopt;
  if (to_unit.empty() || Contains(kFree, to_top))
    return fmt::format("{}/ may not include {}, which belongs to no library", from_unit, to);

  auto from_rank = Rank(from_top), to_rank = Rank(to_top);
  if (!from_rank) return fmt::format("folder {}/ is not in the layering table", from_top);
  if (!to_rank) return fmt::format("folder {}/ is not in the layering table", to_top);

  if (from_top == "plugins" && to_top == "plugins")
    return fmt::format("plugin {}/ may not include another plugin ({})", from_unit, to);
  bool contract = std::any_of(kContracts.begin(), kContracts.end(),
                              [&](const auto& c) { return c.first == from_unit && c.second == to; });
  if (Contains(kEngines, from_top) && Contains(kEngines, to_top) && !contract)
    return fmt::format("engine library {}/ may include another engine only through a listed contract header, not {}",
                       from_top, to);
  if (*to_rank > *from_rank && !contract)
    return fmt::format("{}/ may not include {}: {}/ comes after {}/ in the layering table", from_unit, to, to_top,
                       from_top);
  return std::nullopt;
}

}  // namespace

std::string LayeringViolation::ToString() const {
  return fmt::format("{}:{}: includes {}: {}", file, line, included, reason);
}

std::vector<LayeringViolation> CheckLayering(const std::string& root_dir) {
  const fs::path root(root_dir);
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (SkippedDir(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && IsSource(it->path()))
      files.push_back(fs::relative(it->path(), root, ec).generic_string());
  }
  std::sort(files.begin(), files.end());

  // Quoted or angled; a commented-out line does not start with '#'.
  static const std::regex kInclude(R"(^\s*#\s*include\s*[<"]([^">]+)[">])");
  std::vector<LayeringViolation> out;
  for (const auto& rel : files) {
    std::ifstream in(root / rel);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      auto target = Resolve(root, rel, m[1].str());
      if (!target) continue;
      if (auto why = Judge(rel, *target)) out.push_back({rel, n, *target, *why});
    }
  }
  return out;
}

}  // namespace tolvu::test
