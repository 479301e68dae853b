#include "embed/embed.hpp"

#include "embed/embedded_files.hpp"

namespace tolvu::embed {

std::optional<std::string_view> ReadFile(std::string_view name) {
  if (name.starts_with("embed/")) name.remove_prefix(6);
  for (const auto& f : detail::Files())
    if (f.name == name) return std::string_view(f.data, f.size);
  return std::nullopt;
}

std::vector<std::string_view> FileNames() {
  std::vector<std::string_view> out;
  for (const auto& f : detail::Files()) out.push_back(f.name);
  return out;
}

}  // namespace tolvu::embed
