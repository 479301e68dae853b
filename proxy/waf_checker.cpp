#include "proxy/waf_checker.hpp"

namespace tolvu::proxy {

WafCheckerSlot& WafCheckerSlot::Process() {
  static WafCheckerSlot slot;
  return slot;
}

}  // namespace tolvu::proxy
