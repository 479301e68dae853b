#pragma once
// Serverlet (a container application, "/serverlets/" + id) and
// ServerletInstance (one running copy,
// "/serverlets/" + serverletId + "/instances/" + id).

#include <cstdint>
#include <map>
#include <string>

#include "foundation/json.hpp"
#include "models/base_model.hpp"

namespace tolvu::models {

// Autoscaling thresholds; a member decoded as 0 gets its default.
struct ScalingPolicy {
  int64_t cpuPercent = 0;
  int64_t ramPercent = 0;
  int64_t upCooldown = 0;
  int64_t downCooldown = 0;

  static const FieldTable<ScalingPolicy>& Fields();
  static api::TypeRef SchemaType() { return SchemaTypeOf<ScalingPolicy>("ScalingPolicy"); }
};

// 75, 75, 20, 60.
ScalingPolicy DefaultScalingPolicy();

inline constexpr std::string_view kDefaultRuntime = "runsc";

class Serverlet : public Record<Serverlet> {
 public:
  static constexpr std::string_view kSchemaName = "Serverlet";

  std::string name;
  int64_t ram = 0;    // MB
  double cpu = 0;     // millicores
  std::string state;  // "active", "inactive", "error"
  std::string image;
  int64_t minInstances = 0;
  int64_t maxInstances = 0;
  std::string runtime;
  ScalingPolicy scaling;
  int64_t instances = 0;
  std::map<std::string, std::string> volumes;  // volume name -> mount path; null when none
  std::map<std::string, std::string> ports;    // host port -> container port; null when none
  std::map<std::string, std::string> env;      // left out when empty
  std::string networkId;                       // left out when empty

  static const FieldTable<Serverlet>& Fields();
  KeyPath KeyParts() const { return {{"/serverlets/", id, "id"}}; }
  void ApplyDefaults(const Json& decoded);
};

Serverlet NewServerlet(const std::string& name, int64_t ram, double cpu, const std::string& image,
                       int64_t min_instances, int64_t max_instances);

class ServerletInstance : public Record<ServerletInstance> {
 public:
  static constexpr std::string_view kSchemaName = "ServerletInstance";

  std::string serverletId;
  std::string image;
  std::string state;  // "pending" when created
  std::string serverId;
  std::string runtime;
  int64_t number = 0;
  int64_t version = 0;
  int64_t ram = 0;
  double cpu = 0;
  std::map<std::string, std::string> env;  // left out when empty
  std::map<std::string, Json> metrics;     // left out when empty

  static const FieldTable<ServerletInstance>& Fields();
  KeyPath KeyParts() const { return {{"/serverlets/", serverletId, "serverletId"}, {"/instances/", id, "id"}}; }
  void ApplyDefaults(const Json& decoded);
};

// Runtime "runsc" when given empty; state "pending", version 1, number 0.
ServerletInstance NewServerletInstance(const std::string& serverlet_id, const std::string& image,
                                       const std::string& server_id, const std::string& runtime, int64_t ram,
                                       double cpu, std::map<std::string, std::string> env);

}  // namespace tolvu::models
