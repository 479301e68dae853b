/*
 * Builds the field table that maps a network to JSON and makes new networks with a fresh id and
 * both timestamps set.
 */
#include "models/network.hpp"

#include "foundation/ids.hpp"

namespace tolvu::models {

const FieldTable<Network>& Network::Fields() {
  static const FieldTable<Network> t = WithBaseFields<Network>({MakeField<Network, &Network::name>("name", "Name")});
  return t;
}

Network NewNetwork(const std::string& name) {
  Network n;
  n.id = NewId();
  n.createdAt = Time::Now();
  n.updatedAt = Time::Now();
  n.name = name;
  return n;
}

}  // namespace tolvu::models
