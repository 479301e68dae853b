// Help layout of the application and of every command.

#include <fmt/format.h>

#include <algorithm>

#include "cli/command_line.hpp"

namespace tolvu::cli {
namespace {

std::string FlagNames(const FlagSpec& f) {
  const bool takes_value = f.kind != FlagKind::Bool;
  std::string s = "--" + f.name + (takes_value ? " value" : "");
  for (const auto& a : f.aliases)
    s += ", " + std::string(a.size() == 1 ? "-" : "--") + a + (takes_value ? " value" : "");
  return s;
}

std::string FlagText(const FlagSpec& f) {
  std::string s = f.usage;
  const bool mentions_default = s.find("(default:") != std::string::npos;
  if (!mentions_default) {
    switch (f.kind) {
      case FlagKind::String:
        if (!f.default_value.empty()) s += fmt::format(" (default: \"{}\")", f.default_value);
        break;
      case FlagKind::Bool:
        if (f.default_value == "true") s += " (default: true)";
        break;
      case FlagKind::Int:
      case FlagKind::Int64:
        if (!f.default_value.empty() && f.default_value != "0") s += fmt::format(" (default: {})", f.default_value);
        break;
      case FlagKind::StringList:
        break;
    }
  }
  if (f.kind == FlagKind::StringList) s += " (repeatable)";
  if (f.required) s += " (required)";
  if (!f.env.empty()) s += fmt::format(" [${}]", f.env);
  return s;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void AppendRows(std::string& out, const Rows& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    if (r.second.empty()) {
      out += "   " + r.first + "\n";
    } else {
      out += fmt::format("   {:<{}}  {}\n", r.first, width, r.second);
    }
  }
}

Rows FlagRows(const std::vector<FlagSpec>& flags) {
  Rows rows;
  for (const auto& f : flags) rows.emplace_back(FlagNames(f), FlagText(f));
  rows.emplace_back("--help, -h", "show help");
  return rows;
}

Rows CommandRows(const std::vector<CommandSpec>& commands) {
  Rows rows;
  for (const auto& c : commands) rows.emplace_back(c.name, c.usage);
  rows.emplace_back("help, h", "Shows a list of commands or help for one command");
  return rows;
}

}  // namespace

std::string RenderAppHelp(const AppSpec& app, const std::string& program) {
  std::string out;
  out += "NAME:\n";
  out += fmt::format("   {} - {}\n\n", app.name, app.usage);
  out += "USAGE:\n";
  out += fmt::format("   {} [global options] command [command options] [arguments...]\n\n", program);
  out += "VERSION:\n";
  out += fmt::format("   {}\n\n", app.version);
  out += "COMMANDS:\n";
  AppendRows(out, CommandRows(app.commands));
  out += "\nGLOBAL OPTIONS:\n";
  Rows rows = FlagRows(app.flags);
  rows.emplace_back("--version, -v", "print the version");
  AppendRows(out, rows);
  return out;
}

std::string RenderCommandHelp(const AppSpec&, const std::vector<const CommandSpec*>& path, const std::string& program) {
  const CommandSpec& cmd = *path.back();
  std::string full = program;
  for (const auto* c : path) full += " " + c->name;

  std::string out;
  out += "NAME:\n";
  out += fmt::format("   {} - {}\n\n", full, cmd.usage);
  out += "USAGE:\n";
  if (!cmd.usage_text.empty()) {
    for (const auto& line : cmd.usage_text) out += "   " + line + "\n";
  } else if (!cmd.subcommands.empty()) {
    // A group's own flags stand between its name and the subcommand.
    out += fmt::format("   {}{} command [command options] [arguments...]\n", full,
                       cmd.flags.size() > 1 ? " [options]" : "");
  } else {
    std::string line = full + " [command options]";
    if (!cmd.args_usage.empty()) {
      line += " " + cmd.args_usage;
    } else if (cmd.takes_args) {
      line += " [arguments...]";
    }
    out += "   " + line + "\n";
  }
  if (!cmd.subcommands.empty()) {
    out += "\nCOMMANDS:\n";
    AppendRows(out, CommandRows(cmd.subcommands));
  }
  out += "\nOPTIONS:\n";
  AppendRows(out, FlagRows(cmd.flags));
  return out;
}

}  // namespace tolvu::cli
