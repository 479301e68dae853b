#pragma once
// Files compiled into the binary: the API reference page and its viewer
// script, the error page template, the site icon, robots.txt and a picture.
// Names are the files' names in this folder ("scalar.html"); the form with
// the folder ("embed/scalar.html") is accepted as well.

#include <optional>
#include <string_view>
#include <vector>

namespace tolvu::embed {

std::optional<std::string_view> ReadFile(std::string_view name);
std::vector<std::string_view> FileNames();

}  // namespace tolvu::embed
