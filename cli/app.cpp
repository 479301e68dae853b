#include "cli/app.hpp"

#include <cstdio>

#include "cli/command_tree.hpp"
#include "cli/install_commands.hpp"
#include "cli/output.hpp"
#include "foundation/build_info.hpp"
#include "foundation/env_files.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "models/model_schemas.hpp"
#include "models/request_validators.hpp"

namespace tolvu::cli {

void SetOutputFormat(const std::string& log_format) {
  std::string lower = AsciiLower(log_format);
  SetLogFormat(lower == "json" ? "json" : "text");
}

int HandleExitError(const RunOutcome& outcome) {
  if (outcome.status) return 0;
  const Error& err = outcome.status.error();
  std::fflush(stdout);
  if (outcome.log_format == "json") {
    if (auto api = AsApiError(err)) {
      WriteJsonError(stderr, api->status, api->body);
    } else {
      WriteJsonError(stderr, 1, err.message());
    }
    return 1;
  }
  if (err.Is(ErrorKind::kExitStatus)) {
    if (!err.message().empty()) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fflush(stderr);
    return err.code();
  }
  Fatal("Error executing command: {}", err.message());
}

int RunApp(const std::vector<std::string>& argv, ResourceCommands& rc) {
  if (!argv.empty()) SetInvokedName(argv[0]);
  AppSpec app = NewApp(rc);
  // The logger follows the output-format flag before any command runs; the
  // flag is looked up the same way the command sees it.
  bool switched = false;
  RunOutcome outcome = RunCommandLine(app, argv, [&switched](const std::string& log_format) {
    SetOutputFormat(log_format);
    switched = true;
  });
  // A command line that did not parse still reports in the format it asked for.
  if (!switched) SetOutputFormat(outcome.log_format);
  std::fflush(stdout);
  return HandleExitError(outcome);
}

int Main(int argc, char** argv) {
  InitBuildInfo();
  LoadEnvFiles();
  InitLogger();
  // Before any server is built: route documentation refers to these schemas,
  // and handlers share the validators without locking.
  models::RegisterModelSchemas();
  models::InitRequestValidators();
  std::vector<std::string> args(argv, argv + argc);
  return RunApp(args, DefaultResourceCommands());
}

}  // namespace tolvu::cli
