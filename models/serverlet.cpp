/*
 * Ties the members of serverlets, their instances and scaling policies to stored field names, and
 * builds new records with starting values. Defaults come in by two routes: the New functions set
 * them on fresh records, and the ApplyDefaults methods fill gaps in decoded ones. Both routes take
 * the scaling numbers from DefaultScalingPolicy, but the starting state texts are written out in
 * each, so a change to one must be made in the other.
 */
#include "models/serverlet.hpp"

#include "foundation/ids.hpp"

namespace tolvu::models {

const FieldTable<ScalingPolicy>& ScalingPolicy::Fields() {
  // Built on the first call and shared from then on; C++ makes the initialization of a local
  // static safe between threads.
  static const FieldTable<ScalingPolicy> t = {
      MakeField<ScalingPolicy, &ScalingPolicy::cpuPercent>("cpuPercent", "CPUPercent"),
      MakeField<ScalingPolicy, &ScalingPolicy::ramPercent>("ramPercent", "RAMPercent"),
      MakeField<ScalingPolicy, &ScalingPolicy::upCooldown>("upCooldown", "UpCooldown"),
      MakeField<ScalingPolicy, &ScalingPolicy::downCooldown>("downCooldown", "DownCooldown"),
  };
  return t;
}

// The values bind by position to cpuPercent, ramPercent, upCooldown and downCooldown, so
// reordering the struct's members would silently shift them.
ScalingPolicy DefaultScalingPolicy() { return ScalingPolicy{75, 75, 20, 60}; }

const FieldTable<Serverlet>& Serverlet::Fields() {
  // Empty volumes and ports are still written, as null, while an empty env or networkId drops its
  // key. Readers of the record see that difference, so keep each Omit choice.
  static const FieldTable<Serverlet> t = WithBaseFields<Serverlet>({
      MakeField<Serverlet, &Serverlet::name>("name", "Name"),
      MakeField<Serverlet, &Serverlet::ram>("ram", "RAM"),
      MakeField<Serverlet, &Serverlet::cpu>("cpu", "CPU"),
      MakeField<Serverlet, &Serverlet::state>("state", "State"),
      MakeField<Serverlet, &Serverlet::image>("image", "Image"),
      MakeField<Serverlet, &Serverlet::minInstances>("minInstances", "MinInstances"),
      MakeField<Serverlet, &Serverlet::maxInstances>("maxInstances", "MaxInstances"),
      MakeField<Serverlet, &Serverlet::runtime>("runtime", "Runtime"),
      MakeField<Serverlet, &Serverlet::scaling>("scaling", "Scaling"),
      MakeField<Serverlet, &Serverlet::instances>("instances", "Instances"),
      MakeField<Serverlet, &Serverlet::volumes>("volumes", "Volumes", Omit::kNullWhenEmpty),
      MakeField<Serverlet, &Serverlet::ports>("ports", "Ports", Omit::kNullWhenEmpty),
      MakeField<Serverlet, &Serverlet::env>("env", "Env", Omit::kEmpty),
      MakeField<Serverlet, &Serverlet::networkId>("networkId", "NetworkID", Omit::kEmpty),
  });
  return t;
}

// A zero cannot be told from a missing member, so a stored 0 never survives: cpuPercent 0 with
// ramPercent 50 comes out as 75 and 50. Each threshold is filled on its own, and the JSON argument
// is not consulted.
void Serverlet::ApplyDefaults(const Json&) {
  if (state.empty()) state = "inactive";
  const auto d = DefaultScalingPolicy();
  if (scaling.cpuPercent == 0) scaling.cpuPercent = d.cpuPercent;
  if (scaling.ramPercent == 0) scaling.ramPercent = d.ramPercent;
  if (scaling.upCooldown == 0) scaling.upCooldown = d.upCooldown;
  if (scaling.downCooldown == 0) scaling.downCooldown = d.downCooldown;
}

// Neither the sizes nor the order of min_instances and max_instances is checked here. The running
// count stays 0, and volumes, ports, env and networkId stay empty for the caller to fill.
Serverlet NewServerlet(const std::string& name, int64_t ram, double cpu, const std::string& image,
                       int64_t min_instances, int64_t max_instances) {
  Serverlet s;
  s.id = NewId();
  s.createdAt = Time::Now();
  // A second clock reading, so updatedAt may differ slightly from createdAt even on a new record.
  s.updatedAt = Time::Now();
  s.name = name;
  s.ram = ram;
  s.cpu = cpu;
  s.state = "inactive";
  s.image = image;
  s.minInstances = min_instances;
  s.maxInstances = max_instances;
  s.runtime = kDefaultRuntime;
  s.scaling = DefaultScalingPolicy();
  return s;
}

const FieldTable<ServerletInstance>& ServerletInstance::Fields() {
  using I = ServerletInstance;
  static const FieldTable<I> t = WithBaseFields<I>({
      MakeField<I, &I::serverletId>("serverletId", "ServerletID"),
      MakeField<I, &I::image>("image", "Image"),
      MakeField<I, &I::state>("state", "State"),
      MakeField<I, &I::serverId>("serverId", "ServerID"),
      MakeField<I, &I::runtime>("runtime", "Runtime"),
      MakeField<I, &I::number>("number", "Number"),
      MakeField<I, &I::version>("version", "Version"),
      MakeField<I, &I::ram>("ram", "RAM"),
      MakeField<I, &I::cpu>("cpu", "CPU"),
      MakeField<I, &I::env>("env", "Env", Omit::kEmpty),
      MakeField<I, &I::metrics>("metrics", "Metrics", Omit::kEmpty),
  });
  return t;
}

void ServerletInstance::ApplyDefaults(const Json&) {
  if (state.empty()) state = "pending";
}

ServerletInstance NewServerletInstance(const std::string& serverlet_id, const std::string& image,
                                       const std::string& server_id, const std::string& runtime, int64_t ram,
                                       double cpu, std::map<std::string, std::string> env) {
  ServerletInstance i;
  i.id = NewId();
  i.createdAt = Time::Now();
  i.updatedAt = Time::Now();
  i.serverletId = serverlet_id;
  i.image = image;
  i.state = "pending";
  i.serverId = server_id;
  // The explicit std::string gives both branches one type, since kDefaultRuntime is a string_view.
  i.runtime = runtime.empty() ? std::string(kDefaultRuntime) : runtime;
  i.version = 1;
  i.ram = ram;
  i.cpu = cpu;
  i.env = std::move(env);
  return i;
}

}  // namespace tolvu::models
