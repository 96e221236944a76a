// Nets files are written by the operator's measurement pipeline, outside the server:
// reading one must never crash, and a map that reads must answer every address with a
// result that holds together (a matched entry's prefix within its scope, both within the
// address's bits).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "targeting/nets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = targeting::NetsMap::Parse(text, "fuzz", 1000);
  if (!m.ok()) {
    if (m.error().Message().empty()) std::abort();
    return 0;
  }
  // Addresses from the input's bytes, and the ends of both address spaces.
  uint8_t b[16] = {};
  for (size_t off = 0; off <= size; off += 16) {
    for (size_t i = 0; i < 16; ++i) b[i] = off + i < size ? data[off + i] : 0xFF;
    for (const geo::IP& ip : {geo::IPFromBytes(std::span<const uint8_t>(b, 4)),
                              geo::IPFromBytes(std::span<const uint8_t>(b, 16))}) {
      const targeting::NetMatch r = m->Lookup(ip);
      if (r.scope < 0 || r.scope > ip.BitLen()) std::abort();
      if (r.name.empty() != (r.prefix < 0)) std::abort();
      if (!r.name.empty() && (r.prefix > r.scope || !targeting::IsNetName(r.name))) std::abort();
    }
  }
  return 0;
}
