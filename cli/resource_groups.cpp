// The eight resource command groups: api-tokens, proxies, certs, dns,
// volumes, networks, serverlets and crons.

#include "cli/command_tree.hpp"

namespace tolvu::cli {
namespace {

// Makes a command that only holds others: it fills in these four fields and leaves the rest of
// CommandSpec at its defaults, so no action is assigned here. The arguments are taken by value and
// moved, so the nested lists of leaves built in the calls below are not copied again at this
// point.
CommandSpec Group(std::string name, std::string usage, std::vector<FlagSpec> flags, std::vector<CommandSpec> subs) {
  CommandSpec g;
  g.name = std::move(name);
  g.usage = std::move(usage);
  g.flags = std::move(flags);
  g.subcommands = std::move(subs);
  return g;
}

// Takes a by value, because it is extended and returned; the caller's list stays as it was. The
// order is a's flags first, then b's, each in their own order, and duplicate names are not
// removed.
std::vector<FlagSpec> Concat(std::vector<FlagSpec> a, const std::vector<FlagSpec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "Key: Value" header values; the first ": " splits, values without one are skipped.
HeaderMap HeaderMapOf(const std::vector<std::string>& values) {
  // Being a map, the result is sorted by key and holds each key once, so the order of the flags on
  // the command line is lost.
  HeaderMap m;
  for (const auto& v : values) {
    // Searches for the colon together with the space, so a colon inside the value does no harm:
    // "X-Range: 10: 30" becomes key "X-Range" with value "10: 30".
    auto pos = v.find(": ");
    // "Accept:text/html" has no space after the colon and ends up here, without an error. Without
    // this check, npos + 2 would wrap round to 1 and store nonsense.
    if (pos == std::string::npos) continue;
    // Skips both separator characters. For "X-Empty: " pos + 2 equals the length, which substr
    // accepts and answers with an empty value. Assignment through [] means that for a repeated key
    // the last value wins.
    m[v.substr(0, pos)] = v.substr(pos + 2);
  }
  return m;
}

// dns logs / proxies logs.
Status FetchResourceLogs(ResourceCommands& rc, const CommandContext& ctx, const std::string& base) {
  // Filters are parsed before anything else, so a malformed flag ends the command before a request
  // is attempted.
  auto filters = rc.ParseLogFilters(ctx);
  if (!filters) return Fail(filters.error());
  // Without a positional argument the path covers the whole resource, with one it covers a single
  // item: base "dns" gives "/v2/dns/logs", and with "example.com" it gives
  // "/v2/dns/example.com/logs". The argument is escaped as one segment, so a "/" typed in it
  // cannot add a path level.
  std::string endpoint =
      ctx.Args().empty() ? "/v2/" + base + "/logs" : "/v2/" + base + "/" + EscapePathSegment(ctx.FirstArg()) + "/logs";
  const bool live = ctx.Bool("live");
  // Must come after the path is complete, as "/tail" follows "/logs":
  // "/v2/dns/example.com/logs/tail". The same bool is passed to FetchLogs, so the path and the way
  // it is read agree.
  if (live) endpoint += "/tail";
  return rc.FetchLogs(endpoint, ApiTargetOf(ctx), ctx.Int("offset"), ctx.Int("limit"), live, *filters);
}

// Leaves the enclosing function with the error when NeedArgs rejects the number of positional
// arguments. It expects a variable named ctx in scope, and the caller writes the closing
// semicolon. Lambdas that use it spell out `-> Status`, because they have two return statements,
// and a deduced return type would demand exactly the same type from both.
#define NEED(n, msg) \
  if (auto need_ = NeedArgs(ctx, n, msg); !need_) return need_

}  // namespace

// The lambdas capture rc by reference and are stored in the returned tree, to be run after this
// function has ended. The object behind rc must therefore live longer than the tree. The same
// holds for the other group functions here.
CommandSpec ApiTokensGroup(ResourceCommands& rc) {
  const char* type_usage = "Token type: 'read', 'write', or 'master' (only one master token allowed)";
  return Group(
      "api-tokens", "Manage API tokens", ApiConnectionFlags(),
      {
          Leaf("create", "Create a new API token",
               [&rc](const CommandContext& ctx) {
                 // Three neighbouring strings, in the order name, type, expiry; a swap would
                 // compile. The expiry is passed as typed, and its flag default is "", so an empty
                 // string stands for a token without a given expiry.
                 return rc.RunApiTokensCreate(ctx.String("name"), ctx.String("type"), ctx.String("expires-at"),
                                              ApiTargetOf(ctx));
               },
               {Required(StringFlag("name", "Token name", "", {"n"})),
                Required(StringFlag("type", type_usage, "", {"t"})),
                StringFlag("expires-at", "Expiration time (ISO 8601 format, e.g., 2026-12-31T23:59:59Z)", "", {"e"})}),
          Leaf("create-master", "Create and save a master API token to config.json",
               [&rc](const CommandContext&) { return rc.RunApiTokensCreateMaster(); }),
          Leaf(
              "list", "List all API tokens",
              [&rc](const CommandContext& ctx) {
                // ApiTargetOf reads the connection flags that are declared on the group, not on
                // this leaf, which is why they do not appear in the leaf's own list.
                return rc.RunApiTokensList(ApiTargetOf(ctx), ctx.Int("page"), ctx.Int("offset"), ctx.Int("limit"));
              },
              PaginationFlags()),
          Leaf(
              "get", "Get a specific API token by Id",
              [&rc](const CommandContext& ctx) -> Status {
                // Goes first, so FirstArg is read only once an argument is known to exist. It
                // pairs with the leaf's trailing `true`: in these groups a leaf passes that value
                // exactly when its action demands positional arguments.
                NEED(1, "token ID required\n\nExample: tolvu api-tokens get my-token");
                return rc.RunApiTokensGet(ctx.FirstArg(), ApiTargetOf(ctx));
              },
              {}, {"tolvu api-tokens get my-token"}, true),
          Leaf("update", "Update an API token",
               [&rc](const CommandContext& ctx) {
                 // The token is picked by --Id, not by position, so the Required mark on that flag
                 // takes the place of a NEED check. The lookup name must match the declared flag,
                 // including the capital I. IfSet keeps a flag that was left out apart from one
                 // given as an empty string, which matters for --expires-at "".
                 return rc.RunApiTokensUpdate(ctx.String("Id"), ctx.IfSet<std::string>("name"),
                                              ctx.IfSet<std::string>("type"), ctx.IfSet<std::string>("expires-at"),
                                              ApiTargetOf(ctx));
               },
               {Required(StringFlag("Id", "Token Id", "", {"i"})), StringFlag("name", "New token name", "", {"n"}),
                StringFlag("type", "New token type: 'read', 'write', or 'master' (only one master token allowed)", "",
                           {"t"}),
                StringFlag("expires-at", "New expiration time (ISO 8601 format, or empty to remove expiration)", "",
                           {"e"})},
               {"tolvu api-tokens update --Id my-token --name new-name",
                "tolvu api-tokens update --Id my-token --type write --expires-at 2026-12-31T23:59:59Z"}),
          Leaf(
              "delete", "Delete an API token",
              [&rc](const CommandContext& ctx) -> Status {
                // The check asks for one argument and the call below passes only the first, unlike
                // the delete commands of the other groups, which take a list.
                NEED(1, "token Id required");
                return rc.RunApiTokensDelete(ctx.FirstArg(), ApiTargetOf(ctx));
              },
              {}, {}, true),
      });
}

CommandSpec ProxiesGroup(ResourceCommands& rc) {
  // The defaults in this list are part of what gets created, since the create action copies the
  // flags into the body whether or not they were typed. Changing one changes what a plain `proxies
  // create` asks for. The port is the exception: its 0 only fills the slot and is never used as a
  // default by the action.
  std::vector<FlagSpec> create_flags = {
      Required(StringFlag("domain", "Proxy domain (e.g., app.example.com)", "", {"d"})),
      Required(StringFlag("target",
                          "Backend target URL(s) - comma-separated for multiple targets with failover (e.g., "
                          "http://localhost:3000)",
                          "", {"t"})),
      StringFlag("type", "Proxy type: 'http', 'tcp', or 'udp'", "http", {"y"}),
      StringFlag("strategy", "Load balancing strategy: 'round_robin' or 'primary_failover'", "round_robin", {"s"}),
      IntFlag("port", "Proxy listening port (default: 80 for http, auto for tcp/udp)", 0, {"p"}),
      BoolFlag("verify-tls", "Verify TLS certificate for HTTPS targets", true),
      BoolFlag("preserve-host", "Keep original Host header instead of replacing with target host", true),
      BoolFlag("preserve-query", "Keep query string parameters", true),
      BoolFlag("preserve-path", "Keep original request path", true),
      BoolFlag("preserve-headers", "Keep all original request headers", true),
      BoolFlag("follow-redirects", "Follow redirects from backend targets"),
  };
  // Defaults have no effect in this list, except for the required --domain, because the update
  // action looks at each flag only after IsSet. That is why the booleans carry none of the `true`
  // values seen in create. A flag added here also needs an entry in the action's tables, or it
  // will be accepted and do nothing.
  std::vector<FlagSpec> update_flags = {
      Required(StringFlag("domain", "Proxy domain to update", "", {"d"})),
      StringFlag("new-domain", "Update domain name"),
      StringFlag("target", "New backend target(s)", "", {"t"}),
      StringFlag("type", "New proxy type", "", {"y"}),
      IntFlag("port", "New proxy listening port", 0, {"p"}),
      StringFlag("strategy", "Load balancing strategy: round_robin or primary_failover"),
      BoolFlag("verify-tls", "Verify TLS certificates for HTTPS targets"),
      BoolFlag("preserve-host", "Preserve original Host header instead of replacing with target host"),
      BoolFlag("preserve-query", "Preserve query string parameters"),
      BoolFlag("preserve-path", "Preserve original request path"),
      BoolFlag("preserve-headers", "Preserve original request headers"),
      BoolFlag("follow-redirects", "Follow redirects from backend targets"),
      BoolFlag("enforce-https", "Redirect HTTP to HTTPS"),
  };
  // The two filters come before the shared paging flags. Both filters may be left out: the type
  // then stays an empty string, and the port is turned into -1 by the action.
  std::vector<FlagSpec> list_flags = Concat(
      {StringFlag("type", "Filter by proxy type: http, tcp, or udp"), IntFlag("port", "Filter by listening port")},
      PaginationFlags());
  return Group(
      "proxies", "Manage Proxies (HTTP/s,TCP,UDP)", ApiConnectionFlags(),
      {
          Leaf("create", "Create a new proxy",
               [&rc](const CommandContext& ctx) {
                 // Starts as an explicit JSON object and is filled under camelCase keys, while the
                 // flags use dashes: --verify-tls becomes "verifyTls". The receiver sees only the
                 // keys, so a flag can be renamed without touching them.
                 JsonValue body = JsonValue::object();
                 body["domain"] = ctx.String("domain");
                 body["target"] = ctx.String("target");
                 body["type"] = ctx.String("type");
                 body["strategy"] = ctx.String("strategy");
                 body["verifyTls"] = ctx.Bool("verify-tls");
                 body["preserveHost"] = ctx.Bool("preserve-host");
                 body["preserveQuery"] = ctx.Bool("preserve-query");
                 body["preservePath"] = ctx.Bool("preserve-path");
                 body["preserveHeaders"] = ctx.Bool("preserve-headers");
                 body["followRedirects"] = ctx.Bool("follow-redirects");
                 // Sent only when given, because the real default depends on the type (80 for
                 // http, automatic for tcp and udp by the flag's help). Copying the flag's own 0
                 // into the body would look like a request for port 0.
                 if (ctx.IsSet("port")) body["port"] = ctx.Int("port");
                 return rc.RunProxiesCreate(body, ApiTargetOf(ctx), ctx.JsonMode());
               },
               create_flags,
               {"tolvu proxies create --domain app.example.com --target http://localhost:3000",
                "tolvu proxies create --domain app.example.com --target http://localhost:3000,http://localhost:3001"}),
          Leaf("list", "List all proxies with optional filtering",
               [&rc](const CommandContext& ctx) {
                 // -1 is the interface's mark for "no port filter". Going through IsSet keeps an
                 // explicit --port 0 distinct from a missing flag.
                 int64_t port = ctx.IsSet("port") ? ctx.Int("port") : -1;
                 return rc.RunProxiesList(ApiTargetOf(ctx), ctx.String("type"), port, ctx.JsonMode(), ctx.Int("page"),
                                          ctx.Int("offset"), ctx.Int("limit"));
               },
               list_flags,
               {"tolvu proxies list", "tolvu proxies list --type http", "tolvu proxies list --port 443 --type https"}),
          Leaf("logs", "Stream proxy request logs (all proxies or specific proxy)",
               [&rc](const CommandContext& ctx) { return FetchResourceLogs(rc, ctx, "proxies"); }, LogQueryFlags(),
               {"tolvu proxies logs", "tolvu proxies logs proxy-abc123", "tolvu proxies logs proxy-abc123 --live",
                "tolvu proxies logs --search 'GET' --ip 192.168"}),
          Leaf(
              "get", "Get a specific proxy by Id",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "proxy ID required\n\nExample: tolvu proxies get my-proxy");
                return rc.RunProxiesGet(ctx.FirstArg(), ApiTargetOf(ctx), ctx.JsonMode());
              },
              {}, {"tolvu proxies get my-proxy"}, true),
          Leaf("update", "Update a proxy",
               [&rc](const CommandContext& ctx) {
                 // Holds just the changes. Created as an object so that a call without any change
                 // flags still passes {} and not a JSON null.
                 JsonValue updates = JsonValue::object();
                 // Pairs of flag name and JSON key. "new-domain" maps to "domain", since --domain
                 // already names the proxy being updated: `--domain app.example.com --new-domain
                 // api.example.com` calls RunProxiesUpdate with "app.example.com" and {"domain":
                 // "api.example.com"}.
                 const std::pair<const char*, const char*> strings[] = {
                     {"new-domain", "domain"}, {"target", "target"}, {"type", "type"}, {"strategy", "strategy"}};
                 // A given but empty string is still stored, because the test is whether the flag
                 // was typed and not whether it has content.
                 for (const auto& [flag, key] : strings)
                   if (ctx.IsSet(flag)) updates[key] = ctx.String(flag);
                 if (ctx.IsSet("port")) updates["port"] = ctx.Int("port");
                 // Kept apart from the strings because the values are read with Bool, which puts
                 // true or false into the JSON instead of text.
                 const std::pair<const char*, const char*> bools[] = {{"verify-tls", "verifyTls"},
                                                                      {"preserve-host", "preserveHost"},
                                                                      {"preserve-query", "preserveQuery"},
                                                                      {"preserve-path", "preservePath"},
                                                                      {"preserve-headers", "preserveHeaders"},
                                                                      {"follow-redirects", "followRedirects"},
                                                                      {"enforce-https", "enforceHttps"}};
                 // The IsSet test is what makes switching off possible: --verify-tls=false has to
                 // be sent as false, while a missing flag must leave the proxy's setting alone.
                 // Testing the value itself would mix the two up.
                 for (const auto& [flag, key] : bools)
                   if (ctx.IsSet(flag)) updates[key] = ctx.Bool(flag);
                 // --domain goes in as a separate argument and is never written into updates from
                 // this flag, so an update without --new-domain does not touch the name.
                 return rc.RunProxiesUpdate(ctx.String("domain"), updates, ApiTargetOf(ctx), ctx.JsonMode());
               },
               update_flags,
               {"tolvu proxies update --domain app.example.com --new-domain api.example.com",
                "tolvu proxies update --domain app.example.com --target http://localhost:4000",
                "tolvu proxies update --domain app.example.com --strategy primary_failover --enforce-https"}),
          Leaf(
              "delete", "Delete one or more proxies",
              [&rc](const CommandContext& ctx) -> Status {
                // One argument is enough, but the whole list is passed on, so `delete proxy1
                // proxy2` becomes a single call with two ids. The ids are not expanded here; with
                // -w, "*.example.com" travels as that text plus wild = true.
                NEED(1, "at least one proxy ID required");
                return rc.RunProxiesDelete(ctx.Args(), ctx.Bool("wild"), ApiTargetOf(ctx));
              },
              {BoolFlag(
                  "wild",
                  "Treat proxy IDs as wildcard patterns (e.g., *.example.com matches example.com and api.example.com)",
                  false, {"w"})},
              {"tolvu proxies delete proxy1 proxy2", "tolvu proxies delete *.example.com -w"}, true),
          Leaf(
              "metrics", "Get metrics for a proxy",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "proxy ID required");
                // Passes the context itself instead of single values, so the implementation reads
                // the id and the connection flags from it. The check above still makes sure that
                // there is an id to read.
                return rc.RunProxiesMetrics(ctx);
              },
              {}, {}, true),
      });
}

// Certificates are addressed in three ways: by positional id for get and delete, by --Id for
// update, and by domain for renew and revoke. Renew and revoke therefore expect "example.com" and
// not the certificate's id.
CommandSpec CertsGroup(ResourceCommands& rc) {
  return Group("certs", "Manage TLS Certificates", ApiConnectionFlags(),
               {
                   Leaf("create", "Create a new certificate",
                        [&rc](const CommandContext& ctx) {
                          // All three values are strings, so the order name, cert, key is not
                          // checked by the compiler. Exchanging the last two would send the
                          // private key in the certificate's place.
                          return rc.RunCertsCreate(ctx.String("name"), ctx.String("cert"), ctx.String("key"),
                                                   ApiTargetOf(ctx));
                        },
                        {Required(StringFlag("name", "Certificate name", "", {"n"})),
                         Required(StringFlag("cert", "Certificate content (PEM format)", "", {"c"})),
                         Required(StringFlag("key", "Private key content (PEM format)", "", {"k"}))},
                        {"tolvu certs create --name my-cert --cert /path/to/cert.pem --key /path/to/key.pem"}),
                   Leaf(
                       "list", "List all certificates",
                       [&rc](const CommandContext& ctx) {
                         return rc.RunCertsList(ApiTargetOf(ctx), ctx.Int("page"), ctx.Int("offset"), ctx.Int("limit"));
                       },
                       PaginationFlags()),
                   Leaf(
                       "get", "Get a specific certificate by Id",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "certificate ID required\n\nExample: tolvu certs get my-cert");
                         return rc.RunCertsGet(ctx.FirstArg(), ApiTargetOf(ctx));
                       },
                       {}, {"tolvu certs get my-cert"}, true),
                   Leaf("update", "Update a certificate",
                        [&rc](const CommandContext& ctx) {
                          // Each part can change alone: with only --name given, cert and key
                          // arrive as nullopt and the stored pair is to be kept.
                          return rc.RunCertsUpdate(ctx.String("Id"), ctx.IfSet<std::string>("name"),
                                                   ctx.IfSet<std::string>("cert"), ctx.IfSet<std::string>("key"),
                                                   ApiTargetOf(ctx));
                        },
                        {Required(StringFlag("Id", "Certificate Id", "", {"i"})),
                         StringFlag("name", "New certificate name", "", {"n"}),
                         StringFlag("cert", "New certificate content (PEM format)", "", {"c"}),
                         StringFlag("key", "New private key content (PEM format)", "", {"k"})}),
                   Leaf(
                       "delete", "Delete one or more certificates",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "at least one certificate ID required");
                         // The list is passed as typed, and wild decides how it is read, so the
                         // same text "*.example.com" is a literal id without -w and a pattern with
                         // it.
                         return rc.RunCertsDelete(ctx.Args(), ctx.Bool("wild"), ApiTargetOf(ctx));
                       },
                       {BoolFlag("wild", "Treat certificate IDs as wildcard patterns", false, {"w"})},
                       {"tolvu certs delete cert1 cert2", "tolvu certs delete *.example.com -w"}, true),
                   Leaf(
                       "renew", "Renew a certificate",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "certificate domain required\n\nExample: tolvu certs renew example.com");
                         // FirstArg is the domain. Further arguments are not passed on, so one
                         // call renews one certificate.
                         return rc.RunCertsRenew(ctx.FirstArg(), ApiTargetOf(ctx));
                       },
                       {}, {"tolvu certs renew example.com"}, true),
                   Leaf(
                       "revoke", "Revoke a certificate",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "certificate domain required\n\nExample: tolvu certs revoke example.com");
                         return rc.RunCertsRevoke(ctx.FirstArg(), ApiTargetOf(ctx));
                       },
                       {}, {"tolvu certs revoke example.com"}, true),
               });
}

// Zones are addressed by domain name throughout: positional for most commands, through --domain
// for update, where the positional form is not used.
CommandSpec DnsGroup(ResourceCommands& rc) {
  return Group(
      "dns", "Manage DNS zones", ApiConnectionFlags(),
      {
          Leaf(
              "create", "Create a new DNS zone",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "domain name required\n\nExample: tolvu dns create example.com");
                return rc.RunDnsCreate(ctx.FirstArg(), ApiTargetOf(ctx), ctx.JsonMode());
              },
              {}, {"tolvu dns create example.com", "tolvu dns create example.com example.org"}, true),
          Leaf(
              "list", "List all DNS zones",
              [&rc](const CommandContext& ctx) {
                // JsonMode comes before the three paging values here, as in RunDnsList's
                // signature. A bool converts silently to int64_t and back, so a wrong order would
                // compile.
                return rc.RunDnsList(ApiTargetOf(ctx), ctx.JsonMode(), ctx.Int("page"), ctx.Int("offset"),
                                     ctx.Int("limit"));
              },
              PaginationFlags()),
          Leaf("logs", "Stream DNS query logs (all zones or a specific zone)",
               [&rc](const CommandContext& ctx) { return FetchResourceLogs(rc, ctx, "dns"); }, LogQueryFlags(),
               {"tolvu dns logs", "tolvu dns logs example.com", "tolvu dns logs example.com --live",
                "tolvu dns logs --search 'NXDOMAIN' --ip 192.168"}),
          Leaf(
              "list-records", "List all records in a DNS zone",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "domain name required\n\nExample: tolvu dns list-records example.com");
                // Returns the records of one zone; the plain list above returns the zones
                // themselves.
                return rc.RunDnsListRecords(ctx.FirstArg(), ApiTargetOf(ctx), ctx.JsonMode());
              },
              {}, {"tolvu dns list-records example.com"}, true),
          Leaf(
              "get", "Get a specific DNS zone by domain",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "domain name required\n\nExample: tolvu dns get example.com");
                return rc.RunDnsGet(ctx.FirstArg(), ApiTargetOf(ctx), ctx.JsonMode());
              },
              {}, {"tolvu dns get example.com"}, true),
          Leaf("update", "Update a DNS zone",
               [&rc](const CommandContext& ctx) {
                 // --new-domain arrives as nullopt when it is left out, so the implementation can
                 // tell "no rename" from a rename to an empty name. The current domain has a
                 // required flag and is passed as a plain string.
                 return rc.RunDnsUpdate(ctx.String("domain"), ctx.IfSet<std::string>("new-domain"), ApiTargetOf(ctx),
                                        ctx.JsonMode());
               },
               {Required(StringFlag("domain", "Domain name", "", {"d"})), StringFlag("new-domain", "New domain name")}),
          Leaf(
              "delete", "Delete one or more DNS zones and all their records",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "at least one domain name required");
                // By the command's own description a zone takes its records with it, so with
                // --wild a single pattern can remove many zones and everything in them.
                return rc.RunDnsDelete(ctx.Args(), ctx.Bool("wild"), ApiTargetOf(ctx));
              },
              {BoolFlag("wild",
                        "Treat domain arguments as wildcard patterns (e.g., *.example.com matches example.com and "
                        "api.example.com)",
                        false, {"w"})},
              {"tolvu dns delete example.com example.org", "tolvu dns delete *.example.com --wild"}, true),
          Leaf(
              "metrics", "Get DNS server metrics",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "domain name required");
                // Like the proxies metrics command, hands over the whole context, and the
                // implementation takes what it needs from it.
                return rc.RunDnsMetrics(ctx);
              },
              {}, {}, true),
      });
}

// Volumes are addressed by name in all of these commands, with no separate id.
CommandSpec VolumesGroup(ResourceCommands& rc) {
  return Group(
      "volumes", "Manage Volumes", ApiConnectionFlags(),
      {
          Leaf(
              "create", "Create a new Docker volume",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "volume name required\n\nExample: tolvu volumes create my-volume");
                // Mixes a positional name with two flags. The type falls back to "local" through
                // the flag's default. The size is passed whether or not --size was typed, so the
                // implementation sees just a number of GB: `create my-volume --size 100` gives
                // ("my-volume", "local", 100).
                return rc.RunVolumesCreate(ctx.FirstArg(), ctx.String("type"), ctx.Int("size"), ApiTargetOf(ctx));
              },
              {IntFlag("size", "Volume size in GB"), StringFlag("type", "Volume type (default: local)", "local")},
              {"tolvu volumes create my-volume", "tolvu volumes create my-volume --size 100 --type local"}, true),
          Leaf(
              "list", "List all volumes",
              [&rc](const CommandContext& ctx) {
                return rc.RunVolumesList(ApiTargetOf(ctx), ctx.Int("page"), ctx.Int("offset"), ctx.Int("limit"));
              },
              PaginationFlags()),
          Leaf(
              "get", "Get volume details",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "volume name required\n\nExample: tolvu volumes get my-volume");
                return rc.RunVolumesGet(ctx.FirstArg(), ApiTargetOf(ctx));
              },
              {}, {"tolvu volumes get my-volume"}, true),
          Leaf(
              "delete", "Delete one or more volumes",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "at least one volume name required");
                // Volume names are passed unexpanded, so a pattern such as data-* needs quoting if
                // the shell would otherwise match it against local files first.
                return rc.RunVolumesDelete(ctx.Args(), ctx.Bool("wild"), ApiTargetOf(ctx));
              },
              {BoolFlag("wild", "Treat volume names as wildcard patterns", false, {"w"})},
              {"tolvu volumes delete vol1 vol2", "tolvu volumes delete data-* -w"}, true),
          Leaf(
              "metrics", "Get volume usage metrics",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "volume name required\n\nExample: tolvu volumes metrics my-volume");
                // Takes the name and the connection values separately, unlike the proxies and dns
                // metrics commands, which pass the context.
                return rc.RunVolumesMetrics(ctx.FirstArg(), ApiTargetOf(ctx));
              },
              {}, {"tolvu volumes metrics my-volume"}, true),
      });
}

// There is no update command here, and the interface has no method for one: a network can be
// created, listed, shown and deleted.
CommandSpec NetworksGroup(ResourceCommands& rc) {
  return Group("networks", "Manage Networks", ApiConnectionFlags(),
               {
                   Leaf(
                       "create", "Create a new Docker network",
                       [&rc](const CommandContext& ctx) -> Status {
                         // A missing name is caught here, so the implementation is not called with
                         // an empty one for want of an argument.
                         NEED(1, "network name required\n\nExample: tolvu networks create my-network");
                         return rc.RunNetworksCreate(ctx.FirstArg(), ApiTargetOf(ctx));
                       },
                       {}, {"tolvu networks create my-network"}, true),
                   Leaf(
                       "list", "List all networks",
                       [&rc](const CommandContext& ctx) {
                         return rc.RunNetworksList(ApiTargetOf(ctx), ctx.Int("page"), ctx.Int("offset"),
                                                   ctx.Int("limit"));
                       },
                       PaginationFlags()),
                   Leaf(
                       "get", "Get network details",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "network ID required\n\nExample: tolvu networks get my-network");
                         // The argument is handed on untouched. The help text speaks of an id and
                         // the example uses a name, and it is up to the implementation how the
                         // value is looked up.
                         return rc.RunNetworksGet(ctx.FirstArg(), ApiTargetOf(ctx));
                       },
                       {}, {"tolvu networks get my-network"}, true),
                   Leaf(
                       "delete", "Delete one or more networks",
                       [&rc](const CommandContext& ctx) -> Status {
                         NEED(1, "at least one network ID required");
                         // As with the other bulk deletes, `delete net1 net2` is one call with a
                         // list of two, and wild applies to the whole list, so literal ids and
                         // patterns cannot be marked separately.
                         return rc.RunNetworksDelete(ctx.Args(), ctx.Bool("wild"), ApiTargetOf(ctx));
                       },
                       {BoolFlag("wild", "Treat network IDs as wildcard patterns", false, {"w"})},
                       {"tolvu networks delete net1 net2", "tolvu networks delete test-* -w"}, true),
               });
}

// The group has no connection flags and its methods take no ApiTarget; these actions pass the JSON
// mode instead. Create and update share one flag builder, and the commands that need just an id
// share one action builder.
CommandSpec ServerletsGroup(ResourceCommands& rc) {
  // Builds the flag list for both create and update, so names and short forms cannot drift apart.
  // The parameter switches three things: required marks, default values and the help text that
  // mentions them.
  auto flags = [](bool create) {
    // For create, dflt(500) is 500; for update it is 0. That 0 never reaches the implementation,
    // because the update action reads the numbers through IfSet.
    auto dflt = [create](int64_t v) { return create ? v : 0; };
    FlagSpec name = StringFlag("name", "Serverlet name", "", {"n"});
    FlagSpec image = StringFlag("image", "Docker image URI", "", {"i"});
    // Only a new serverlet must have a name and an image. In an update they are optional changes,
    // and the target is the positional id.
    if (create) {
      name = Required(name);
      image = Required(image);
    }
    // Order of the list as built. "min" and "max" are additional names for the instance flags,
    // which is why the examples can write --min 2 --max 5 while the actions look up
    // "min-instances" and "max-instances".
    return std::vector<FlagSpec>{
        name,
        image,
        IntFlag("min-instances", create ? "Minimum instances (default: 1)" : "Minimum instances", dflt(1), {"min"}),
        IntFlag("max-instances", create ? "Maximum instances (default: 2)" : "Maximum instances", dflt(2), {"max"}),
        IntFlag("cpu",
                create ? "CPU allocation in millicores per instance (default: 500)"
                       : "CPU allocation in millicores per instance (e.g., 500)",
                dflt(500)),
        IntFlag("ram",
                create ? "RAM allocation in MB per instance (default: 512)"
                       : "RAM allocation in MB per instance (e.g., 512)",
                dflt(512)),
        IntFlag("scaling-cpu",
                create ? "CPU autoscaling threshold percentage (1-100) (default: 75)"
                       : "CPU autoscaling threshold percentage (1-100)",
                dflt(75)),
        IntFlag("scaling-ram",
                create ? "RAM autoscaling threshold percentage (1-100) (default: 75)"
                       : "RAM autoscaling threshold percentage (1-100)",
                dflt(75)),
        StringFlag("runtime", "Docker runtime (default: runsc)", create ? "runsc" : ""),
        ListFlag("env", "Environment variable KEY=VALUE (can be specified multiple times)", {"e"}),
    };
  };
  // Makes an action for a method that takes an id and the JSON flag. msg is kept as a bare
  // pointer, so it must be a string literal or something else that lives as long as the command
  // tree.
  auto one = [&rc](const char* msg, Status (ResourceCommands::*fn)(const std::string&, bool)) {
    // msg and fn are copied, since they are parameters of the outer lambda and gone once it
    // returns. Capturing them by reference would leave the stored action with dangling references.
    return [&rc, msg, fn](const CommandContext& ctx) -> Status {
      NEED(1, msg);
      // Calling a virtual method through a pointer to member still dispatches on the object, so
      // &ResourceCommands::RunServerletsStop runs the override of whatever implementation rc
      // refers to.
      return (rc.*fn)(ctx.FirstArg(), ctx.JsonMode());
    };
  };
  return Group(
      "serverlets", "Manage Serverlets", {},
      {
          Leaf(
              "list", "List all serverlets",
              [&rc](const CommandContext& ctx) {
                // JsonMode comes first here, ahead of page, offset and limit, which is again a
                // different order from the dns list.
                return rc.RunServerletsList(ctx.JsonMode(), ctx.Int("page"), ctx.Int("offset"), ctx.Int("limit"));
              },
              PaginationFlags()),
          Leaf(
              "get", "Get a specific serverlet",
              one("serverlet ID required\n\nExample: tolvu serverlets get my-app", &ResourceCommands::RunServerletsGet),
              {}, {"tolvu serverlets get my-app"}, true),
          Leaf("create", "Create a new serverlet",
               [&rc](const CommandContext& ctx) {
                 // Every field is overwritten below, including those with initialisers, so the
                 // flag defaults decide. `--name api --min 2 --max 5 --cpu 1000 --ram 2048` gives
                 // 2, 5, 1000 and 2048, with 75 for both scaling values and "runsc" as the
                 // runtime.
                 ServerletCreate s;
                 s.name = ctx.String("name");
                 s.image = ctx.String("image");
                 s.min_instances = ctx.Int("min-instances");
                 s.max_instances = ctx.Int("max-instances");
                 s.cpu = ctx.Int("cpu");
                 s.ram = ctx.Int("ram");
                 s.scaling_cpu = ctx.Int("scaling-cpu");
                 s.scaling_ram = ctx.Int("scaling-ram");
                 s.runtime = ctx.String("runtime");
                 // The KEY=VALUE strings are kept whole and in the form typed; they are not split
                 // into a map as cron headers are.
                 s.env = ctx.StringList("env");
                 return rc.RunServerletsCreate(s, ctx.JsonMode());
               },
               flags(true),
               {"tolvu serverlets create --name my-app --image nginx:latest",
                "tolvu serverlets create --name api --image registry.example.com/api:v1 --min 2 --max 5 --cpu 1000 "
                "--ram 2048"}),
          Leaf(
              "update", "Update a serverlet",
              [&rc](const CommandContext& ctx) -> Status {
                // The id is positional, so --name remains free to mean the new name.
                NEED(1, "serverlet ID required\n\nExample: tolvu serverlets update my-app --image nginx:latest");
                // Starts with all fields empty. `update api --min 3 --max 10` engages only
                // min_instances and max_instances, and the other fields stay nullopt, which means
                // unchanged.
                ServerletUpdate u;
                u.name = ctx.IfSet<std::string>("name");
                u.image = ctx.IfSet<std::string>("image");
                u.min_instances = ctx.IfSet<int64_t>("min-instances");
                u.max_instances = ctx.IfSet<int64_t>("max-instances");
                u.cpu = ctx.IfSet<int64_t>("cpu");
                u.ram = ctx.IfSet<int64_t>("ram");
                u.scaling_cpu = ctx.IfSet<int64_t>("scaling-cpu");
                u.scaling_ram = ctx.IfSet<int64_t>("scaling-ram");
                u.runtime = ctx.IfSet<std::string>("runtime");
                // Handled by IsSet because the value is a list. Assigning it unconditionally would
                // engage the optional with an empty list, and an update that never mentioned --env
                // would look like a request to clear the environment.
                if (ctx.IsSet("env")) u.env = ctx.StringList("env");
                return rc.RunServerletsUpdate(ctx.FirstArg(), u, ctx.JsonMode());
              },
              flags(false),
              {"tolvu serverlets update my-app --image nginx:latest",
               "tolvu serverlets update api --image registry.example.com/api:v2 --min 3 --max 10"},
              true),
          Leaf(
              "delete", "Delete one or more serverlets",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "at least one serverlet ID required");
                // Carries no ApiTarget and no JSON flag, just the list and wild, so this command
                // does not forward the JSON mode as its neighbours do.
                return rc.RunServerletsDelete(ctx.Args(), ctx.Bool("wild"));
              },
              {BoolFlag("wild", "Treat serverlet IDs as wildcard patterns", false, {"w"})},
              {"tolvu serverlets delete app1 app2", "tolvu serverlets delete test-* -w"}, true),
          Leaf("start", "Start all instances of a serverlet",
               one("serverlet ID required\n\nExample: tolvu serverlets start my-app",
                   &ResourceCommands::RunServerletsStart),
               {}, {"tolvu serverlets start my-app"}, true),
          Leaf("stop", "Stop all instances of a serverlet",
               one("serverlet ID required\n\nExample: tolvu serverlets stop my-app",
                   &ResourceCommands::RunServerletsStop),
               {}, {"tolvu serverlets stop my-app"}, true),
          Leaf("restart", "Restart all instances of a serverlet",
               one("serverlet ID required\n\nExample: tolvu serverlets restart my-app",
                   &ResourceCommands::RunServerletsRestart),
               {}, {"tolvu serverlets restart my-app"}, true),
          Leaf(
              "logs", "Get logs from a serverlet (all instances combined) or from a specific instance",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "serverlet ID required\n\nExample: tolvu serverlets logs my-app");
                // Only the serverlet id is checked. The instance id is an optional second
                // argument: `logs my-app instance-abc123` narrows the output to one instance,
                // `logs my-app` covers them all.
                return rc.RunServerletsLogs(ctx.FirstArg(), ctx.SecondArg(), ctx.JsonMode());
              },
              {}, {"tolvu serverlets logs my-app", "tolvu serverlets logs my-app instance-abc123"}, true),
          Leaf(
              "metrics", "Get metrics from a serverlet (all instances combined) or from a specific instance",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "serverlet ID required\n\nExample: tolvu serverlets metrics my-app");
                // Here the instance is chosen by a flag, not by a second argument as in logs.
                // Without it the empty default selects serverlet-level figures. `metrics my-app
                // --instance-id instance-abc123 --window 5min` passes "my-app", "instance-abc123"
                // and "5min"; a missing --window passes "1min".
                return rc.RunServerletsMetrics(ctx.FirstArg(), ctx.String("instance-id"), ctx.String("window"),
                                               ctx.JsonMode());
              },
              {StringFlag("instance-id", "Instance ID (optional, if omitted shows serverlet-level metrics)", "", {"i"}),
               StringFlag("window", "Time window for metrics: 30s, 1min, 5min, 1h (default: 1min)", "1min", {"w"})},
              {"tolvu serverlets metrics my-app",
               "tolvu serverlets metrics my-app --instance-id instance-abc123 --window 5min"},
              true),
      });
}

// Neither the group nor its methods deal with connection values or JSON mode, so the actions pass
// only ids and cron data.
CommandSpec CronsGroup(ResourceCommands& rc) {
  // Same pattern as in the serverlets group, but for methods that take the id alone, hence the
  // different pointer type. Both the top-level commands and the nested executions list use it.
  auto one = [&rc](const char* msg, Status (ResourceCommands::*fn)(const std::string&)) {
    return [&rc, msg, fn](const CommandContext& ctx) -> Status {
      NEED(1, msg);
      return (rc.*fn)(ctx.FirstArg());
    };
  };
  // The interval is required next to the schedule, so its 0 is never a usable default. "simple"
  // and "HEAD" do take effect when the flags are left out, as the create action copies all values.
  std::vector<FlagSpec> create_flags = {
      Required(StringFlag("name", "Cron name", "", {"n"})),
      Required(StringFlag("schedule", "Cron schedule expression (e.g., '0 0 * * *')", "", {"s"})),
      StringFlag("type", "Cron type: 'simple' (HTTP) or 'code' (JavaScript)", "simple", {"t"}),
      Required(IntFlag("interval", "Interval in seconds", 0, {"i"})),
      BoolFlag("enabled", "Enable cron immediately (default: true)", true),
      StringFlag("method", "HTTP method for simple type (GET, POST, PUT, PATCH, DELETE, HEAD)", "HEAD"),
      StringFlag("url", "URL to call for simple type"),
      ListFlag("header", "HTTP headers in format 'Key: Value' (can be repeated)"),
      StringFlag("body", "HTTP body for simple type"),
      StringFlag("code", "JavaScript code for code type"),
  };
  // Nothing is required here, and there is no "type" flag, matching CronUpdate. The default of
  // --interval is irrelevant because the action reads it through IfSet.
  std::vector<FlagSpec> update_flags = {
      StringFlag("name", "Cron name", "", {"n"}),
      StringFlag("schedule", "Cron schedule expression", "", {"s"}),
      IntFlag("interval", "Interval in seconds", 0, {"i"}),
      BoolFlag("enabled", "Enable or disable cron"),
      StringFlag("method", "HTTP method for simple type"),
      StringFlag("url", "URL to call for simple type"),
      ListFlag("header", "HTTP headers in format 'Key: Value' (can be repeated)"),
      StringFlag("body", "HTTP body for simple type"),
      StringFlag("code", "JavaScript code for code type"),
  };
  // A group inside a group, built beforehand and then listed among the crons subcommands, which
  // gives `crons executions list` and `crons executions get`.
  CommandSpec executions = Group(
      "executions", "View cron execution history", {},
      {
          Leaf("list", "List execution history for a cron job",
               one("cron ID required\n\nExample: tolvu crons executions list my-cron",
                   &ResourceCommands::RunCronsExecutionsList),
               {}, {"tolvu crons executions list my-cron"}, true),
          Leaf(
              "get", "Get details of a specific execution",
              [&rc](const CommandContext& ctx) -> Status {
                // The only check for two arguments in these groups: an execution is looked up
                // under its cron, so SecondArg must exist too. The order is cron id first, then
                // execution id.
                NEED(2, "cron ID and execution ID required\n\nExample: tolvu crons executions get my-cron exec-abc123");
                return rc.RunCronsExecutionsGet(ctx.FirstArg(), ctx.SecondArg());
              },
              {}, {"tolvu crons executions get my-cron exec-abc123"}, true),
      });
  return Group(
      "crons", "Manage Cron jobs", {},
      {
          Leaf(
              "list", "List all cron jobs",
              [&rc](const CommandContext& ctx) {
                return rc.RunCronsList(ctx.Int("page"), ctx.Int("offset"), ctx.Int("limit"));
              },
              PaginationFlags()),
          Leaf("get", "Get a specific cron job",
               one("cron ID required\n\nExample: tolvu crons get my-cron", &ResourceCommands::RunCronsGet), {},
               {"tolvu crons get my-cron"}, true),
          Leaf("create", "Create a new cron job",
               [&rc](const CommandContext& ctx) {
                 // Filled completely from the flags. Fields that do not belong to the chosen type
                 // are passed as well, so a 'code' cron still arrives with method "HEAD" unless
                 // --method says otherwise.
                 CronCreate c;
                 c.name = ctx.String("name");
                 c.schedule = ctx.String("schedule");
                 c.type = ctx.String("type");
                 c.interval = ctx.Int("interval");
                 c.enabled = ctx.Bool("enabled");
                 // Repeated --header flags become one map: 'Accept: text/html' and 'X-Env: dev'
                 // give two entries, and no flag gives an empty map.
                 c.headers = HeaderMapOf(ctx.StringList("header"));
                 c.method = ctx.String("method");
                 c.url = ctx.String("url");
                 c.body = ctx.String("body");
                 c.code = ctx.String("code");
                 return rc.RunCronsCreate(c);
               },
               create_flags,
               {"tolvu crons create --name backup --schedule '0 2 * * *' --interval 86400 --url "
                "https://example.com/backup",
                "tolvu crons create --name cleanup --schedule '0 * * * *' --interval 3600 --type code --code "
                "'console.log(\"cleanup\")'"}),
          Leaf(
              "update", "Update a cron job",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "cron ID required\n\nExample: tolvu crons update my-cron --name updated-cron");
                // Stays empty apart from what was typed: `update my-cron --schedule '0 3 * * *'
                // --interval 86400` engages schedule and interval and nothing more.
                CronUpdate u;
                u.name = ctx.IfSet<std::string>("name");
                u.schedule = ctx.IfSet<std::string>("schedule");
                u.interval = ctx.IfSet<int64_t>("interval");
                // A separate bool inside an optional gives three cases: --enabled=false disables,
                // --enabled enables, and no flag leaves the state as it is.
                u.enabled = ctx.IfSet<bool>("enabled");
                // The map has to be built from the list first, so IfSet cannot deliver it
                // directly. Without the IsSet test, an update that names no headers would pass an
                // engaged empty map in place of nullopt.
                if (ctx.IsSet("header")) u.headers = HeaderMapOf(ctx.StringList("header"));
                u.method = ctx.IfSet<std::string>("method");
                u.url = ctx.IfSet<std::string>("url");
                u.body = ctx.IfSet<std::string>("body");
                u.code = ctx.IfSet<std::string>("code");
                return rc.RunCronsUpdate(ctx.FirstArg(), u);
              },
              update_flags,
              {"tolvu crons update my-cron --name updated-cron",
               "tolvu crons update my-cron --schedule '0 3 * * *' --interval 86400"},
              true),
          Leaf(
              "delete", "Delete one or more cron jobs",
              [&rc](const CommandContext& ctx) -> Status {
                NEED(1, "at least one cron ID required");
                // Takes several ids in one call but has no wildcard mode, in contrast to the other
                // list deletes in these groups: each argument is meant as a literal id.
                return rc.RunCronsDelete(ctx.Args());
              },
              {}, {}, true),
          Leaf("enable", "Enable a cron job",
               one("cron ID required\n\nExample: tolvu crons enable my-cron", &ResourceCommands::RunCronsEnable), {},
               {"tolvu crons enable my-cron"}, true),
          Leaf("disable", "Disable a cron job",
               one("cron ID required\n\nExample: tolvu crons disable my-cron", &ResourceCommands::RunCronsDisable), {},
               {"tolvu crons disable my-cron"}, true),
          Leaf("trigger", "Manually trigger a cron job execution",
               one("cron ID required\n\nExample: tolvu crons trigger my-cron", &ResourceCommands::RunCronsTrigger), {},
               {"tolvu crons trigger my-cron"}, true),
          executions,
      });
}

}  // namespace tolvu::cli
