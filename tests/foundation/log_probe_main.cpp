// A tiny program the logger tests run as a child: it starts up the way the
// tolvu binary does (environment files, logger settings, terminal test) and
// then logs what its arguments say, one action per argument:
//   debug:MSG info:MSG warn:MSG error:MSG fatal:MSG   log at that level
//   format:NAME                                        SetLogFormat(NAME), as the log-format flag does
//   prefix-info:MSG prefix-warn:MSG prefix-fatal:MSG   through a PrefixLogger with prefix "DB - "
//   http:TEXT                                          through the HTTPS servers' error-log filter
#include <string>
#include <string_view>

#include "foundation/env_files.hpp"
#include "foundation/log.hpp"

int main(int argc, char** argv) {
  tolvu::LoadEnvFiles();
  tolvu::InitLogger();
  tolvu::PrefixLogger db("DB - ");
  tolvu::HttpErrorLogWriter http;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t colon = arg.find(':');
    std::string_view action = arg.substr(0, colon);
    std::string_view text = colon == std::string_view::npos ? std::string_view() : arg.substr(colon + 1);
    if (action == "debug")
      tolvu::LogDebug("{}", text);
    else if (action == "info")
      tolvu::LogInfo("{}", text);
    else if (action == "warn")
      tolvu::LogWarn("{}", text);
    else if (action == "error")
      tolvu::LogError("{}", text);
    else if (action == "fatal")
      tolvu::Fatal("{}", text);
    else if (action == "format")
      tolvu::SetLogFormat(text);
    else if (action == "prefix-info")
      db.Infof("{}", text);
    else if (action == "prefix-warn")
      db.Warnf("{}", text);
    else if (action == "prefix-fatal")
      db.Fatalf(text);
    else if (action == "http") {
      if (http.Write(text) != text.size()) return 3;
    } else {
      return 2;
    }
  }
  return 0;
}
