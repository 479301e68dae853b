#pragma once
// Network: one Docker network for serverlet instances, "/networks/" + id.

#include <string>

#include "models/base_model.hpp"

namespace tolvu::models {

class Network : public Record<Network> {
 public:
  static constexpr std::string_view kSchemaName = "Network";

  std::string name;

  static const FieldTable<Network>& Fields();
  KeyPath KeyParts() const { return {{"/networks/", id, "id"}}; }
};

Network NewNetwork(const std::string& name);

}  // namespace tolvu::models
