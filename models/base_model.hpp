#pragma once
// BaseModel: the identity, the two times and the changed-field bookkeeping
// every stored record begins with. Record<D> adds what needs the record's own
// field table: key text, JSON codec, value snapshot and OpenAPI schema.
//
// A record type D derives from Record<D> and provides:
//   static const FieldTable<D>& Fields();   // base fields first (WithBaseFields)
//   static constexpr std::string_view kSchemaName;
//   KeyPath KeyParts() const;               // literal prefixes and identity segments
//   void ApplyDefaults(const Json& decoded); // optional: defaults after decoding
//
// Dirty-field names are the upper-camel field names of the table ("State",
// "SizeGB"), never the JSON keys.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "models/field.hpp"

namespace tolvu::models {

// One piece of a database key: a literal prefix and the identity text after it.
struct KeySegment {
  std::string_view literal;  // "/crons/"
  std::string value;         // the id, domain or name
  std::string_view field;    // the member the value comes from, for messages
};

class KeyPath {
 public:
  KeyPath(std::initializer_list<KeySegment> segments) : segments_(segments) {}
  // The key text, also when an identity segment is empty.
  std::string Text() const;
  // The key, or an error when an identity segment is still empty (a record
  // must never land under the bare prefix).
  Result<std::string> Checked() const;

 private:
  std::vector<KeySegment> segments_;
};

using DirtyValues = std::map<std::string, std::map<std::string, std::string>>;

class BaseModel {
 public:
  std::string id;  // left out of the JSON text when empty
  Time createdAt;
  Time updatedAt;

  // Fill an empty id (NewId) and zero times (the clock read once per field).
  Status BeforeCreate();
  Status AfterCreate() { return Ok(); }
  // Moves updatedAt to now.
  Status BeforeUpdate();
  Status AfterUpdate() { return Ok(); }

  void MarkDirty(std::string_view field_name);
  bool IsDirty(std::string_view field_name) const;
  bool HasDirtyFields() const { return !dirty_fields_.empty(); }
  // In no defined order; empty when nothing is dirty.
  std::vector<std::string> GetDirtyFields() const;

 protected:
  std::set<std::string, std::less<>> dirty_fields_;
  std::map<std::string, std::string, std::less<>> original_values_;
};

// The three base fields, ahead of the record's own.
template <typename R>
FieldTable<R> WithBaseFields(FieldTable<R> own) {
  FieldTable<R> all;
  all.reserve(own.size() + 3);
  all.push_back(MakeField<R, &BaseModel::id>("id", "ID", Omit::kEmpty));
  all.push_back(MakeField<R, &BaseModel::createdAt>("createdAt", "CreatedAt"));
  all.push_back(MakeField<R, &BaseModel::updatedAt>("updatedAt", "UpdatedAt"));
  for (auto& f : own) all.push_back(std::move(f));
  return all;
}

template <typename D>
class Record : public BaseModel {
 public:
  std::string Key() const { return self().KeyParts().Text(); }
  Result<std::string> CheckedKey() const { return self().KeyParts().Checked(); }

  Json ToJson() const { return EncodeObject(self()); }
  Result<std::string> ToJsonText() const { return JsonWrite(ToJson()); }

  // Replaces the record's fields by the decoded text, applies the type's
  // defaults and cleans it. On a decoding error nothing changes.
  Status FromJsonText(std::string_view text) {
    auto parsed = JsonParse(text);
    if (!parsed) return Fail(parsed.error());
    return FromJson(*parsed);
  }
  Status FromJson(const Json& value) {
    D fresh;
    if (auto s = DecodeObject(fresh, value); !s) return s;
    if constexpr (requires { fresh.ApplyDefaults(value); }) fresh.ApplyDefaults(value);
    fresh.MarkClean();
    self() = std::move(fresh);
    return Ok();
  }

  // Empties the dirty set and takes a new value snapshot.
  void MarkClean() {
    dirty_fields_ = {};
    std::map<std::string, std::string, std::less<>> snapshot;
    for (const auto& f : D::Fields()) snapshot.emplace(std::string(f.name), f.text(self()));
    original_values_ = std::move(snapshot);
  }
  void ClearDirtyFields() { MarkClean(); }

  // For each dirty name that is a field: {"old": snapshot text, "new": current text}.
  DirtyValues GetDirtyFieldsWithValues() const {
    DirtyValues out;
    for (const auto& name : dirty_fields_) {
      const auto* f = FindField<D>(name);
      if (!f) continue;
      auto it = original_values_.find(name);
      out[name] = {{"old", it == original_values_.end() ? std::string() : it->second}, {"new", f->text(self())}};
    }
    return out;
  }

  static api::TypeRef SchemaType() { return SchemaTypeOf<D>(std::string(D::kSchemaName)); }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }
};

}  // namespace tolvu::models
