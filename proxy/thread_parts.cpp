/*
 * Hands each thread a serial, counted from 1 and kept thread_local.
 */
#include "proxy/thread_parts.hpp"

namespace tolvu::proxy {

uint64_t ThisThreadSerial() {
  static std::atomic<uint64_t> next{0};
  thread_local const uint64_t mine = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return mine;
}

}  // namespace tolvu::proxy
