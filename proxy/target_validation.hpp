#pragma once
// The check of a proxy's target list before it is stored: a target whose
// name resolves to a loopback, private or link-local address is refused
// (such a target is meant to be written as the address itself).
//
// No state; resolution blocks the caller (the API handler), so never call
// it on a request path.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::proxy {

// One target ("http://name:port/x", "name:port", "name"). Address literals,
// names without a dot, "serverlet-" names, localhost and names that do not
// resolve pass.
// name -> its addresses as text; empty when it does not resolve.
using TargetResolver = std::function<std::vector<std::string>(const std::string& name)>;
std::vector<std::string> ResolveWithSystem(const std::string& name);

Status ValidateTargetHost(std::string_view target, const TargetResolver& resolve = ResolveWithSystem);
// A comma-separated list; the first failure.
Status ValidateTargets(std::string_view targets, const TargetResolver& resolve = ResolveWithSystem);

}  // namespace tolvu::proxy
