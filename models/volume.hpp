#pragma once
// Volume: one Docker volume, "/volumes/" + name (the name is its identity;
// the id comes from BeforeCreate). Made from request bodies with
// Repository<Volume>::New over a validator's cleaned object.

#include <cstdint>
#include <string>

#include "models/base_model.hpp"

namespace tolvu::models {

class Volume : public Record<Volume> {
 public:
  static constexpr std::string_view kSchemaName = "Volume";

  std::string name;    // dirty name "Name"
  std::string type;    // "Type"; "local" for this server's Docker engine
  int64_t sizeGb = 0;  // "SizeGB"

  static const FieldTable<Volume>& Fields();
  KeyPath KeyParts() const { return {{"/volumes/", name, "name"}}; }
};

}  // namespace tolvu::models
