#include "http/transport.hpp"

#include <algorithm>
#include <cstring>

namespace tolvu::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z')
      ch = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z')
      ch = static_cast<char>(c + 32);
    upper = ch == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return map_.find(CanonicalHeaderKey(name)) != map_.end(); }

void Header::Set(std::string_view name, std::string value) {
  auto& v = map_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it != map_.end()) map_.erase(it);
}

Result<size_t> StringBodyReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tolvu::http
