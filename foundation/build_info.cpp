#include "foundation/build_info.hpp"

#include "tolvu_version.hpp"

namespace tolvu {
namespace {

constexpr const char* kApiDescription =
    "Tolvu is the orchestration daemon of the Molvex platform. This API manages one server and its cluster: "
    "reverse proxies, TLS certificates, DNS zones, web application firewall rules, container applications, "
    "networks, volumes, cron jobs, API tokens and the replicated database.";

// Licence terms; "{{version}}" is filled in at start.
constexpr const char* kLicenseTemplate =
    "Molvex Tolvu {{version}} - Software Licence\n";

}  // namespace

BuildInfoData BuildInfo{
    "Tolvu", "Molvex Tolvu - The Cloud Orchestrator", TOLVU_VERSION, "production", "Tolvu API", kApiDescription,
    kLicenseTemplate, "", "",
};

void InitBuildInfo() {
  BuildInfo.ServerHeader = "Molvex " + BuildInfo.ProductName + "/" + BuildInfo.Version;
  std::string text = BuildInfo.LicenseTemplate;
  const std::string ph = "{{version}}";
  for (size_t pos = text.find(ph); pos != std::string::npos; pos = text.find(ph, pos + BuildInfo.Version.size()))
    text.replace(pos, ph.size(), BuildInfo.Version);
  BuildInfo.LicenseText = text;
}

}  // namespace tolvu
