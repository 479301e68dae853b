#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

namespace tolvu::cli {
namespace {

// One parser level: the CLI11 app built for a command record, with the
// option of each flag record.
struct Node {
  const CommandSpec* spec = nullptr;  // nullptr for the application
  const std::vector<FlagSpec>* flags = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::pair<const FlagSpec*, CLI::Option*>> options;
  CLI::Option* help = nullptr;
  CLI::Option* version = nullptr;
  CLI::Option* args = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  Node* help_command = nullptr;  // the "help" subcommand of the application and of groups
  bool is_help_command = false;
};

std::vector<std::string> OptionNames(const FlagSpec& f) {
  std::vector<std::string> names{"--" + f.name};
  for (const auto& a : f.aliases) {
    // One-letter aliases work with one dash or two ("-t 60", "--t=60").
    if (a.size() == 1) names.push_back("-" + a);
    names.push_back("--" + a);
  }
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ',';
    s += n;
  }
  return s;
}

void AddFlags(Node& node) {
  for (const auto& f : *node.flags) {
    std::string names = JoinNames(OptionNames(f));
    CLI::Option* opt;
    if (f.kind == FlagKind::Bool) {
      opt = node.app->add_flag(names);
    } else {
      opt = node.app->add_option(names)->expected(1);
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    node.options.emplace_back(&f, opt);
  }
  node.help = node.app->add_flag("-h,--help");
}

void AddPositional(Node& node) { node.args = node.app->add_option("args")->expected(0, -1)->allow_extra_args(true); }

// The parser matches a word against the subcommands of every enclosing
// command, so "db get status" would run "db status". Once a command is
// entered, its siblings (and, from the levels above, theirs) stop matching:
// words after it are its own subcommands, positional arguments or flags.
void DisableSiblingsOnEntry(Node& parent) {
  for (auto& child : parent.children) {
    CLI::App* self = child->app;
    CLI::App* owner = parent.app;
    self->preparse_callback([self, owner](std::size_t) {
      for (CLI::App* sibling : owner->get_subcommands([](CLI::App*) { return true; }))
        if (sibling != self) sibling->disabled();
    });
  }
}

std::unique_ptr<Node> Build(CLI::App* parent, const CommandSpec& spec) {
  auto node = std::make_unique<Node>();
  node->spec = &spec;
  node->flags = &spec.flags;
  node->app = parent->add_subcommand(spec.name);
  node->app->allow_extras(true);
  node->app->set_help_flag();
  AddFlags(*node);
  // Groups take no positional arguments: a word there that names no subcommand is reported.
  if (spec.subcommands.empty()) AddPositional(*node);
  for (const auto& sub : spec.subcommands) node->children.push_back(Build(node->app, sub));
  if (!spec.subcommands.empty()) {
    auto help = std::make_unique<Node>();
    help->is_help_command = true;
    help->app = node->app->add_subcommand("help");
    help->app->alias("h");
    help->app->allow_extras(true);
    help->app->set_help_flag();
    AddPositional(*help);
    node->help_command = help.get();
    node->children.push_back(std::move(help));
  }
  DisableSiblingsOnEntry(*node);
  return node;
}

void CollectFlagNames(const std::vector<FlagSpec>& flags, std::set<std::string>& out) {
  for (const auto& f : flags) {
    out.insert(f.name);
    out.insert(f.aliases.begin(), f.aliases.end());
  }
}

void CollectFlagNames(const CommandSpec& c, std::set<std::string>& out) {
  CollectFlagNames(c.flags, out);
  for (const auto& sub : c.subcommands) CollectFlagNames(sub, out);
}

// Flags may be written with one dash as with two ("-ttl 60", "-verify-tls=false",
// "-t=60"); CLI11 only knows the two-dash form of long names.
std::string TwoDashForm(const std::string& a, const std::set<std::string>& names) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return a;
  const size_t eq = a.find('=');
  const std::string name = a.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
  if (!names.contains(name)) return a;
  if (name.size() == 1 && eq == std::string::npos) return a;
  return "-" + a;
}

std::string BaseName(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string ScanLogFormat(const std::vector<std::string>& argv) {
  std::string value;
  bool found = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    if (a == "--log-format" && i + 1 < argv.size()) {
      value = argv[++i];
      found = true;
    } else if (a.rfind("--log-format=", 0) == 0) {
      value = a.substr(13);
      found = true;
    }
  }
  if (found) return value;
  if (const char* e = std::getenv("LOG_FORMAT")) return e;
  return "text";
}

std::string KindCheck(const FlagSpec& f, const std::string& v) {
  if (f.kind == FlagKind::Bool && !ParseFlagBool(v))
    return fmt::format("invalid boolean value \"{}\" for -{}: parse error", v, f.name);
  if ((f.kind == FlagKind::Int || f.kind == FlagKind::Int64) && !ParseFlagInt(v))
    return fmt::format("invalid value \"{}\" for flag -{}: parse error", v, f.name);
  return {};
}

}  // namespace

RunOutcome RunCommandLine(const AppSpec& spec, const std::vector<std::string>& argv,
                          const std::function<void(const std::string&)>& before) {
  RunOutcome out;
  const std::string program = argv.empty() ? spec.name : BaseName(argv[0]);

  CLI::App app{spec.usage, program};
  app.allow_extras(true);
  app.set_help_flag();
  Node root;
  root.flags = &spec.flags;
  root.app = &app;
  AddFlags(root);
  root.version = app.add_flag("-v,--version");
  for (const auto& c : spec.commands) root.children.push_back(Build(&app, c));
  {
    auto help = std::make_unique<Node>();
    help->is_help_command = true;
    help->app = app.add_subcommand("help");
    help->app->alias("h");
    help->app->allow_extras(true);
    help->app->set_help_flag();
    AddPositional(*help);
    root.help_command = help.get();
    root.children.push_back(std::move(help));
  }
  DisableSiblingsOnEntry(root);

  // CLI11 wants the arguments without the program name, last first.
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // Everything after "--" is a positional argument of the invoked command,
  // also a word that looks like a flag ("db delete -- -odd-key").
  std::vector<std::string> after_dashes;
  if (auto dd = std::find(rest.begin(), rest.end(), "--"); dd != rest.end()) {
    after_dashes.assign(dd + 1, rest.end());
    rest.erase(dd, rest.end());
  }
  std::set<std::string> flag_names = {"help", "version"};
  CollectFlagNames(spec.flags, flag_names);
  for (const auto& c : spec.commands) CollectFlagNames(c, flag_names);
  for (auto& a : rest) a = TwoDashForm(a, flag_names);
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::vector<std::string> scanned{argv.empty() ? std::string() : argv[0]};
    scanned.insert(scanned.end(), rest.begin(), rest.end());
    out.log_format = ScanLogFormat(scanned);
    std::string msg = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      auto colon = msg.find(':');
      msg = "flag needs an argument: " + (colon == std::string::npos ? msg : msg.substr(0, colon));
    }
    out.status = Fail(msg);
    return out;
  }

  // The chain of parsed levels, outermost first.
  std::vector<Node*> chain{&root};
  for (;;) {
    Node* cur = chain.back();
    Node* next = nullptr;
    for (auto& child : cur->children)
      if (child->app->parsed()) {
        next = child.get();
        break;
      }
    if (!next) break;
    chain.push_back(next);
  }

  // Context levels, innermost first.
  std::vector<CommandContext::Level> levels;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node* n = *it;
    if (n->is_help_command) continue;
    CommandContext::Level level;
    level.name = n->spec ? n->spec->name : std::string();
    for (auto& [f, opt] : n->options) {
      FlagValue fv;
      fv.spec = f;
      fv.given = opt->count() > 0;
      fv.values = opt->results();
      level.flags.emplace(f->name, std::move(fv));
    }
    levels.push_back(std::move(level));
  }
  Node* leaf = chain.back();
  std::vector<std::string> args;
  if (leaf->args) args = leaf->args->results();
  args.insert(args.end(), after_dashes.begin(), after_dashes.end());
  CommandContext ctx(levels, args);
  out.log_format = ctx.LogFormat();
  if (before) before(out.log_format);

  // Flags not defined on the command they follow.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& extra : (*it)->app->remaining()) {
      if (extra.size() > 1 && extra[0] == '-') {
        out.status = Fail(fmt::format("flag provided but not defined: {}", extra));
        return out;
      }
    }
  }
  // A word that names no command below the application or a group.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& extra : (*it)->app->remaining()) {
      out.status = Fail(ExitCoderError(fmt::format("No help topic for '{}'", extra), 3));
      return out;
    }
  }
  for (Node* n : chain) {
    for (auto& [f, opt] : n->options) {
      for (const auto& v : opt->results()) {
        std::string err = KindCheck(*f, v);
        if (!err.empty()) {
          out.status = Fail(err);
          return out;
        }
      }
    }
  }

  std::vector<const CommandSpec*> path;
  for (Node* n : chain)
    if (n->spec) path.push_back(n->spec);

  auto print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };

  bool help_given = false;
  for (Node* n : chain)
    if (n->help && n->help->count() > 0) help_given = true;
  if (help_given) {
    print(path.empty() ? RenderAppHelp(spec, program) : RenderCommandHelp(spec, path, program));
    return out;
  }
  if (root.version->count() > 0) {
    print(fmt::format("{} version {}\n", spec.name, spec.version));
    return out;
  }

  if (leaf->is_help_command) {
    // "help [command]" below the application or a group.
    Node* owner = chain[chain.size() - 2];
    if (args.empty()) {
      print(path.empty() ? RenderAppHelp(spec, program) : RenderCommandHelp(spec, path, program));
      return out;
    }
    const std::vector<CommandSpec>& subs = owner->spec ? owner->spec->subcommands : spec.commands;
    for (const auto& s : subs) {
      if (s.name == args[0]) {
        path.push_back(&s);
        print(RenderCommandHelp(spec, path, program));
        return out;
      }
    }
    out.status = Fail(ExitCoderError(fmt::format("No help topic for '{}'", args[0]), 3));
    return out;
  }

  const bool is_group = leaf->spec == nullptr || !leaf->spec->subcommands.empty();
  if (is_group) {
    if (!args.empty()) {
      out.status = Fail(ExitCoderError(fmt::format("No help topic for '{}'", args[0]), 3));
      return out;
    }
    print(path.empty() ? RenderAppHelp(spec, program) : RenderCommandHelp(spec, path, program));
    return out;
  }

  std::vector<std::string> missing;
  for (const auto& f : leaf->spec->flags)
    if (f.required && !ctx.IsSet(f.name)) missing.push_back(f.name);
  if (missing.size() == 1) {
    out.status = Failf("Required flag \"{}\" not set", missing[0]);
    return out;
  }
  if (missing.size() > 1) {
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    out.status = Failf("Required flags \"{}\" not set", joined);
    return out;
  }

  if (!leaf->spec->action) {
    out.status = Failf("command {} has no action", ctx.CommandPath());
    return out;
  }
  out.status = leaf->spec->action(ctx);
  return out;
}

}  // namespace tolvu::cli
