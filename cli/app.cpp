#include "cli/app.hpp"

#include <cstdio>
#include <string_view>

#include "foundation/build_info.hpp"
#include "foundation/log.hpp"

namespace tolvu::cli {

int Main(int argc, char** argv) {
  InitBuildInfo();
  InitLogger();
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "version")) {
    std::printf("%s\n", BuildInfo.Version.c_str());
    return 0;
  }
  std::printf("%s - %s\n", BuildInfo.ProductName.c_str(), BuildInfo.ProductTitle.c_str());
  return 0;
}

}  // namespace tolvu::cli
