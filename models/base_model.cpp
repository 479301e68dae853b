#include "models/base_model.hpp"

#include <fmt/format.h>

#include "foundation/ids.hpp"

namespace tolvu::models {

std::string KeyPath::Text() const {
  std::string out;
  for (const auto& s : segments_) {
    out += s.literal;
    out += s.value;
  }
  return out;
}

Result<std::string> KeyPath::Checked() const {
  for (const auto& s : segments_) {
    if (s.value.empty()) return Failf("cannot build the key \"{}\": {} is empty", Text(), s.field);
  }
  return Text();
}

Status BaseModel::BeforeCreate() {
  if (id.empty()) id = NewId();
  if (createdAt.IsZero()) createdAt = Time::Now();
  if (updatedAt.IsZero()) updatedAt = Time::Now();
  return Ok();
}

Status BaseModel::BeforeUpdate() {
  updatedAt = Time::Now();
  return Ok();
}

void BaseModel::MarkDirty(std::string_view field_name) { dirty_fields_.emplace(field_name); }

bool BaseModel::IsDirty(std::string_view field_name) const { return dirty_fields_.contains(field_name); }

std::vector<std::string> BaseModel::GetDirtyFields() const { return {dirty_fields_.begin(), dirty_fields_.end()}; }

}  // namespace tolvu::models
