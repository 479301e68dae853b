#pragma once
// Build information: constants of the build plus the two fields derived at start.

#include <string>

namespace tolvu {

struct BuildInfoData {
  std::string ProductName;
  std::string ProductTitle;
  std::string Version;
  std::string Environment;
  std::string ApiTitle;
  std::string ApiDescription;
  std::string LicenseTemplate;
  std::string ServerHeader;  // derived: "Molvex " + ProductName + "/" + Version
  std::string LicenseText;   // derived: LicenseTemplate with "{{version}}" replaced
};

// Process-wide, read-only after InitBuildInfo().
extern BuildInfoData BuildInfo;

// Runs once at process start, before anything reads the derived fields.
void InitBuildInfo();

}  // namespace tolvu
